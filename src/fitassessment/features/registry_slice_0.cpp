// One of the registry's parts (registry_slice.h).
#include "fitassessment/features/registry_slice.h"

KAVET_REGISTRY_DEFINE_PART(0)
