// The shell on its control page instead of the dashboard: the build the tests run with a stand-in
// engine, whose page checks the globals, the token, the command bridge and the policy.

#include "embedded_assets.hpp"

int olmex_main(int argc, char** argv, const olmex::desktop::EmbeddedAssets& assets);

int main(int argc, char** argv) { return olmex_main(argc, argv, olmex::desktop::control_page_assets()); }
