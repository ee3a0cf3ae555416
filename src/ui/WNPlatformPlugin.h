// Qt's platform plugins, looked up as Qt looks them up, before Qt starts.
#pragma once

#include <string>

namespace WNPlatformPlugin {

enum class State {
    missing,      // no plugin names the platform among its keys
    doesNotLoad,  // the plugin Qt would take cannot be loaded (a library
                  // it needs is missing, a broken file)
    loaded,
};

// Finds the plugin Qt takes for the platform `name` and loads it. The
// folders are those Qt searches: QT_QPA_PLATFORM_PLUGIN_PATH, and the
// "platforms" folder of every QT_PLUGIN_PATH entry, of Qt's plugin folder
// and of the program's folder; the plugin is the first file found there
// whose metadata declares the platform interface with `name` among its
// keys (compared without case, as Qt does).
// A loaded plugin stays loaded: Qt takes that library when it starts,
// instead of loading it a second time.
State load(const std::string& name);

}  // namespace WNPlatformPlugin
