#include "lib.hpp"

int main(int argc, char** argv) { return halvi::run(argc, argv); }
