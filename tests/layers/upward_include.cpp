// A print source that reaches the app layer's seam by a path instead of by
// name: the header's layer guard must stop the compiler here.
#include "../../src/app/shell.hpp"
