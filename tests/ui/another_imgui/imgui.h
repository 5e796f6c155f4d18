// The installed ImGui under another version number: what an upgrade looks
// like to the painter, which must then stop the build.
#include_next <imgui.h>
#undef IMGUI_VERSION_NUM
#define IMGUI_VERSION_NUM 18700
