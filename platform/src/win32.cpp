// Win32 backend of the platform layer.
#include "quenwold/platform.hpp"
