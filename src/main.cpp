/*
 * Starts the program through run, which never returns.
 */
#include "startup.hpp"

int main() { vonu::app::run(); }
