// Application icons: the desktop entry of a desktop-file ID or a name, its
// "Icon" key, and the icon theme's largest image of that name (inherited
// themes, hicolor, pixmaps), over a small XDG data folder made here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <optional>

#include "UiHarness.h"
#include "support/TestSupport.h"
#include "ui/QXImage.h"

namespace {

// Points an environment variable elsewhere while alive.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class ApplicationIconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = QString::fromStdString(userData_.path());
        system_ = QString::fromStdString(systemData_.path());
        // The user's folder: a player, a tool in a vendor folder, an entry
        // hiding a system one.
        write(home_ + "/applications/org.example.Player.desktop",
              "[Desktop Entry]\nType=Application\nName=Example Player\nName[de]=Beispiel\n"
              "Icon=org.example.Player\nExec=player %U\n");
        write(home_ + "/applications/vendor/tool.desktop",
              "[Desktop Entry]\nName=Tool\nIcon=" + system_ + "/art/tool.png\n");
        write(home_ + "/applications/org.example.Gone.desktop",
              "[Desktop Entry]\nName=Gone\nHidden=true\n");
        write(home_ + "/applications/org.example.NoIcon.desktop",
              "[Desktop Entry]\nName=No Icon\nIcon=org.example.missing\n");
        // The system folder: a second player entry (hidden by the user's),
        // the hidden one, and one whose icon lies in pixmaps/.
        write(system_ + "/applications/org.example.Player.desktop",
              "[Desktop Entry]\nName=Old Player\nIcon=old-player\n");
        write(system_ + "/applications/org.example.Gone.desktop",
              "[Desktop Entry]\nName=Gone\nIcon=org.example.Player\n");
        write(system_ + "/applications/legacy.desktop",
              "[Desktop Entry]\nName=Legacy\nIcon=legacy.xpm\n");
        // hicolor with the player in two sizes; a theme "Fancy" inheriting
        // hicolor that has only the legacy icon.
        write(system_ + "/icons/hicolor/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps,256x256/apps,16x16/apps\n\n"
              "[32x32/apps]\nSize=32\n\n[256x256/apps]\nSize=256\n\n[16x16/apps]\nSize=16\n");
        image(system_ + "/icons/hicolor/32x32/apps/org.example.Player.png", 32, Qt::red);
        image(system_ + "/icons/hicolor/256x256/apps/org.example.Player.png", 256, Qt::green);
        image(system_ + "/icons/hicolor/16x16/apps/org.example.Player.png", 16, Qt::red);
        write(home_ + "/icons/Fancy/index.theme",
              "[Icon Theme]\nName=Fancy\nInherits=hicolor\nDirectories=48x48/apps\n\n"
              "[48x48/apps]\nSize=48\n");
        image(home_ + "/icons/Fancy/48x48/apps/other.png", 48, Qt::yellow);
        image(system_ + "/pixmaps/legacy.xpm", 24, Qt::blue, "XPM");
        image(system_ + "/art/tool.png", 20, Qt::magenta);
        image(system_ + "/icons/hicolor/32x32/apps/old-player.png", 32, Qt::black);
    }

    static void write(const QString& path, const QString& text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    static void image(const QString& path, int side, QColor colour, const char* format = "PNG") {
        QDir().mkpath(QFileInfo(path).path());
        QImage picture(side, side, QImage::Format_ARGB32);
        picture.fill(colour);
        ASSERT_TRUE(picture.save(path, format));
    }

    wntest::TempDir userData_, systemData_;
    QString home_, system_;
    ScopedEnv dataHome_{"XDG_DATA_HOME", userData_.path()};
    ScopedEnv dataDirs_{"XDG_DATA_DIRS", systemData_.path()};
};

TEST_F(ApplicationIconTest, TheIconOfADesktopFileIDComesFromItsEntryAndTheTheme) {
    struct Case {
        const char* id;
        const char* theme;
        int side;  // 0: no image
        QColor colour;
    } cases[] = {
        // The largest of the theme's sizes, the user's entry winning.
        {"org.example.Player", "hicolor", 256, Qt::green},
        {"org.example.Player.desktop", "hicolor", 256, Qt::green},
        // Found through the inherited theme.
        {"org.example.Player", "Fancy", 256, Qt::green},
        // A theme that does not exist falls back to hicolor.
        {"org.example.Player", "Nowhere", 256, Qt::green},
        // An entry in a vendor folder, an absolute icon path.
        {"vendor-tool.desktop", "hicolor", 20, Qt::magenta},
        // Not in any theme: the pixmaps folder, the extension given.
        {"legacy", "hicolor", 24, Qt::blue},
        // Hidden by the user, missing icon, unknown or unsafe IDs.
        {"org.example.Gone", "hicolor", 0, {}},
        {"org.example.NoIcon", "hicolor", 0, {}},
        {"org.example.Unknown", "hicolor", 0, {}},
        {"vendor/tool", "hicolor", 0, {}},
        {"../applications/legacy", "hicolor", 0, {}},
        {"", "hicolor", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " in " + c.theme);
        QImage icon = QXImage::imageForApplicationBundleID(c.id, c.theme);
        if (c.side == 0) {
            EXPECT_TRUE(icon.isNull());
            continue;
        }
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(c.side, c.side));
        EXPECT_EQ(icon.pixelColor(c.side / 2, c.side / 2), c.colour);
    }
}

TEST_F(ApplicationIconTest, AnApplicationFoundByNameGivesItsEntrysIcon) {
    EXPECT_EQ(QXImage::imageForApplicationName("Example Player", "hicolor").size(),
              QSize(256, 256));
    EXPECT_EQ(QXImage::imageForApplicationName("Tool", "hicolor").pixelColor(1, 1),
              QColor(Qt::magenta));
    // The system entry of the same ID is hidden by the user's.
    EXPECT_TRUE(QXImage::imageForApplicationName("Old Player", "hicolor").isNull());
    // Localised names are not names; a hidden entry is not found.
    EXPECT_TRUE(QXImage::imageForApplicationName("Beispiel", "hicolor").isNull());
    EXPECT_TRUE(QXImage::imageForApplicationName("Gone", "hicolor").isNull());
    EXPECT_TRUE(QXImage::imageForApplicationName("", "hicolor").isNull());
}

TEST_F(ApplicationIconTest, AnIconNameNeverLeavesTheIconFolders) {
    EXPECT_TRUE(QXImage::pathForIconName("other", "Fancy").endsWith("/Fancy/48x48/apps/other.png"));
    EXPECT_TRUE(QXImage::pathForIconName("other", "hicolor").isEmpty());
    EXPECT_TRUE(QXImage::pathForIconName("../art/tool", "hicolor").isEmpty());
    EXPECT_TRUE(QXImage::pathForIconName("../../art/tool", "hicolor").isEmpty());
    EXPECT_TRUE(QXImage::pathForIconName(".hidden", "hicolor").isEmpty());
    EXPECT_TRUE(QXImage::pathForIconName("org.example.Player", "../hicolor")
                    .endsWith("/hicolor/256x256/apps/org.example.Player.png"))
        << "an unsafe theme name is not used; hicolor still is";
    EXPECT_TRUE(QXImage::pathForIconName(system_ + "/nothing.png").isEmpty());
}

}  // namespace
