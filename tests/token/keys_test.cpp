// Key pairs, certificate requests, PINs, serial numbers and lists.
#include "token_fixture.h"
