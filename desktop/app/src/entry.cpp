// olmex: the desktop application's entry, on the dashboard's embedded files.

#include "embedded_assets.hpp"

int olmex_main(int argc, char** argv, const olmex::desktop::EmbeddedAssets& assets);

int main(int argc, char** argv) { return olmex_main(argc, argv, olmex::desktop::dashboard_assets()); }
