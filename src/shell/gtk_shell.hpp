// The GTK/WebKitGTK backend of the shell seam.
#pragma once

#include "shell.hpp"
