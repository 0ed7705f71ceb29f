// The view is header-only; this unit gives the package its library target.
#include "agents/proto/query/query.h"
