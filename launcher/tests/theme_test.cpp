#include "ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

namespace quenwold {
namespace embedded {
extern const unsigned char dejavu_sans_mono_ttf[];
}
namespace {

// Builds the atlas on the CPU only; no window or GL is needed.
class Typeface : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        install_typeface(ImGui::GetIO());
        ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    }
    void TearDown() override { ImGui::DestroyContext(); }
};

TEST_F(Typeface, IsTheEmbeddedDejaVuSansMonoAtEverySize) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, 4);
    EXPECT_EQ(typeface(body_text_size), atlas.Fonts[0]) << "body size must be the default font";
    for (float size : {body_text_size, detail_text_size, play_text_size, title_text_size}) {
        const ImFont* font = typeface(size);
        ASSERT_NE(font, nullptr) << size;
        ASSERT_EQ(font->ConfigDataCount, 2) << "DejaVu and the merged fallback";
        const ImFontConfig& dejavu = font->ConfigData[0];
        EXPECT_STREQ(dejavu.Name, (std::string("dejavu-mono, ") + std::to_string(int(size)) + "px").c_str());
        EXPECT_EQ(dejavu.FontDataSize, 343140);
        // TrueType 1.0 with 18 tables, used in place.
        EXPECT_EQ(std::memcmp(dejavu.FontData, "\x00\x01\x00\x00\x00\x12", 6), 0);
        // Used in place: neither copied nor ever freed by the atlas.
        EXPECT_EQ(dejavu.FontData, static_cast<const void*>(embedded::dejavu_sans_mono_ttf));
        EXPECT_FALSE(dejavu.FontDataOwnedByAtlas);
        EXPECT_TRUE(font->ConfigData[1].MergeMode);
    }
}

TEST_F(Typeface, BodyTextCoversTheScriptsOfPatchNotes) {
    struct Case {
        ImWchar c;
        const char* what;
    };
    const Case cases[] = {
        {u'é', "Latin-1"}, {u'ő', "Latin Extended-A"}, {u'ș', "Latin Extended-B"},
        {u'Ω', "Greek"},   {u'Ж', "Cyrillic"},         {u'—', "general punctuation"},
        {u'→', "arrows"},  {u'┼', "box drawing"},      {u'€', "currency"},
    };
    for (float size : {body_text_size, detail_text_size}) {
        ImFont* font = typeface(size);
        for (auto [c, what] : cases) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
            ASSERT_NE(glyph, nullptr) << what << " at " << size;
            // Monospaced: every glyph advances like 'M'.
            EXPECT_EQ(glyph->AdvanceX, font->FindGlyphNoFallback('M')->AdvanceX) << what;
        }
    }
}

// The first frame's atlas is built off the main thread, with no context, and
// draws every word of the screen in DejaVu; the rest comes with the full one.
TEST(TypefaceAtlas, TheFirstFramesAtlasIsBuiltWithoutAContext) {
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    auto first = build_typeface_atlas(Glyphs::latin1, 1.0f);
    auto all = build_typeface_atlas(Glyphs::all, 1.0f);
    ASSERT_TRUE(first && all);
    for (ImFontAtlas* atlas : {first.get(), all.get()}) {
        EXPECT_TRUE(atlas->IsBuilt());
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
        EXPECT_NE(pixels, nullptr) << "the backend's texture data is ready";
        ASSERT_EQ(atlas->Fonts.Size, 4);
        for (ImFont* font : atlas->Fonts) {
            for (const char* text : {"Q U E N W O L D", "Checking for updates...", "Patch notes", "Play"})
                for (const char* c = text; *c; ++c)
                    EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(*c))->Codepoint, *c) << *c;
        }
        EXPECT_NE(atlas->Fonts[0]->FindGlyphNoFallback(u'é'), nullptr);
    }
    EXPECT_EQ(first->Fonts[0]->FindGlyphNoFallback(u'Ж'), nullptr);
    EXPECT_NE(all->Fonts[0]->FindGlyphNoFallback(u'Ж'), nullptr);
    EXPECT_LE(first->TexWidth * first->TexHeight * 8, all->TexWidth * all->TexHeight)
        << "a far smaller texture for the first frame";
}

TEST(Theme, IsTheDarkThemeWithTheLaunchersColours) {
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    ImGuiStyle style;
    install_theme(style);

    auto rgb = [](int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); };
    struct Case {
        ImGuiCol_ entry;
        ImVec4 colour;
    };
    const Case changed[] = {
        {ImGuiCol_Text, rgb(184, 178, 162)},        {ImGuiCol_FrameBg, rgb(42, 39, 34)},
        {ImGuiCol_Button, rgb(42, 39, 34)},         {ImGuiCol_FrameBgHovered, rgb(181, 83, 42)},
        {ImGuiCol_ButtonHovered, rgb(181, 83, 42)}, {ImGuiCol_TextSelectedBg, rgb(181, 83, 42)},
        {ImGuiCol_PopupBg, rgb(16, 15, 13)},        {ImGuiCol_WindowBg, rgb(12, 11, 10)},
    };
    auto same = [](const ImVec4& a, const ImVec4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        const Case* c = nullptr;
        for (const auto& entry : changed)
            if (entry.entry == i) c = &entry;
        EXPECT_TRUE(same(style.Colors[i], c ? c->colour : dark.Colors[i])) << ImGui::GetStyleColorName(i);
    }
    EXPECT_EQ(style.WindowRounding, dark.WindowRounding);
    EXPECT_EQ(style.ItemSpacing.y, dark.ItemSpacing.y);
}

}  // namespace
}  // namespace quenwold
