// For tests only (no scripting member reaches it): makes the provider table count as not loaded,
// so that the scripting object's fallback to stubs can be exercised.
#pragma once

namespace dovel::csp::testing {

// While true, CspApi::isLoaded() answers false; the entries stay filled.
void setTableCountsAsUnloaded(bool unloaded);

}  // namespace dovel::csp::testing
