// tovan-app: the desktop program with every production port.

#include "tovan/shell/run_app.hpp"

int main(int argc, char** argv) { return tovan::shell::run_app(argc, argv); }
