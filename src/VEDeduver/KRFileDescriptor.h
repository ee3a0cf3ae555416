// The updater's name for the owned file descriptor of platform/.
#pragma once

#include "platform/FileDescriptor.h"

using KRFileDescriptor = platform::FileDescriptor;
