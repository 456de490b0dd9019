// The GTK/WebKitGTK backend of the shell seam.
#include "gtk_shell.hpp"
