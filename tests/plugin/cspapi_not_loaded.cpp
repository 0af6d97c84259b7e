// Linked only into test programs and test modules, ahead of the provider back end's library: a
// load of the CryptoAPI entry table that binds nothing, so the table stays not loaded, as after
// a load that failed, and every scripting object registers the provider stubs. The library's own
// load (cspapi_load.cpp) is then never taken from its archive.
#include "cspapi.h"

void CspApi::load() {}
