/*
 * Hands runCtl every argument, program name included, and exits with its status.
 */
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) { return orvek::ctl::runCtl(std::vector<std::string>(argv, argv + argc)); }
