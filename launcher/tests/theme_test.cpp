#include "ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <future>
#include <string>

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

// The window builds atlases on threads of their own, one while it makes its
// context and one while it draws: built at once, they come out as built alone.
TEST(TypefaceAtlas, AtlasesBuiltAtOnceOnThreadsMatchThoseBuiltAlone) {
    auto pixels_of = [](ImFontAtlas& atlas) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
        return std::string(reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(width * height));
    };
    auto first = std::async(std::launch::async, [] { return build_typeface_atlas(Glyphs::latin1, 1.0f); });
    auto all = std::async(std::launch::async, [] { return build_typeface_atlas(Glyphs::all, 1.0f); });
    auto here = build_typeface_atlas(Glyphs::latin1, 2.0f);
    auto first_atlas = first.get(), all_atlas = all.get();
    ASSERT_TRUE(first_atlas && all_atlas && here);
    EXPECT_EQ(pixels_of(*first_atlas), pixels_of(*build_typeface_atlas(Glyphs::latin1, 1.0f)));
    EXPECT_EQ(pixels_of(*all_atlas), pixels_of(*build_typeface_atlas(Glyphs::all, 1.0f)));
    EXPECT_EQ(pixels_of(*here), pixels_of(*build_typeface_atlas(Glyphs::latin1, 2.0f)));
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
    // DejaVu has all of printable Latin-1, so the first atlas merges no fallback.
    for (ImFont* font : {first->Fonts[0], first->Fonts[1]}) {
        EXPECT_EQ(font->ConfigDataCount, 1);
        for (ImWchar c = 0x20; c <= 0xFF; ++c) {
            if (c >= 0x7F && c < 0xA0) continue;  // control codes
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << int(c);
        }
    }
    EXPECT_EQ(first->Fonts[0]->FindGlyphNoFallback(u'Ж'), nullptr);
    EXPECT_NE(all->Fonts[0]->FindGlyphNoFallback(u'Ж'), nullptr);
    EXPECT_LE(first->TexWidth * first->TexHeight * 8, all->TexWidth * all->TexHeight)
        << "a far smaller texture for the first frame";
}

// On a monitor of scale 1.5 or 2 every size is rasterised at that many
// pixels, whole ones, so text is as crisp as at 1 and lines fall on pixel rows.
TEST(TypefaceAtlas, IsRasterisedAtTheContentScale) {
    struct Case {
        float scale;
        float sizes[4];  // body, detail, Play, title
    };
    const Case cases[] = {
        {1.0f, {13, 11, 16, 26}},
        {1.5f, {20, 17, 24, 39}},
        {2.0f, {26, 22, 32, 52}},
    };
    auto ink_height = [](const ImFont* font, ImWchar c) {
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
        return glyph->Y1 - glyph->Y0;
    };
    auto one = build_typeface_atlas(Glyphs::latin1, 1.0f);
    for (const Case& c : cases) {
        auto atlas = build_typeface_atlas(Glyphs::latin1, c.scale);
        ASSERT_EQ(atlas->Fonts.Size, 4);
        for (int i = 0; i < 4; ++i) {
            const ImFont* font = atlas->Fonts[i];
            EXPECT_EQ(font->FontSize, c.sizes[i]) << c.scale;
            EXPECT_EQ(font->Scale, 1.0f) << "drawn at the size it was rasterised at";
            // The glyphs themselves grow with the scale, not only the line;
            // each edge of a glyph's box is rounded out to a pixel at its size.
            for (ImWchar glyph : {ImWchar('Q'), ImWchar('y')})
                EXPECT_NEAR(ink_height(font, glyph), c.scale * ink_height(one->Fonts[i], glyph), 2.0f)
                    << char(glyph) << " at " << c.scale;
        }

        // What the screen asks for by its size at scale 1.
        ImGui::CreateContext(atlas.get());
        const float logical[] = {body_text_size, detail_text_size, play_text_size, title_text_size};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(typeface(logical[i]), atlas->Fonts[i]) << logical[i];
        EXPECT_EQ(typeface(12.0f), nullptr);
        ImGui::DestroyContext();
    }
}

TEST(Theme, SizesFollowTheContentScaleWithoutCompounding) {
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    ImGuiStyle dark_at_two = dark;
    dark_at_two.ScaleAllSizes(2.0f);

    ImGuiStyle style;
    install_theme(style, 2.0f);
    EXPECT_EQ(style.WindowPadding.x, dark_at_two.WindowPadding.x);
    EXPECT_EQ(style.FramePadding.y, dark_at_two.FramePadding.y);
    EXPECT_EQ(style.ItemSpacing.y, 2.0f * dark.ItemSpacing.y);
    EXPECT_EQ(style.ScrollbarSize, 2.0f * dark.ScrollbarSize);
    EXPECT_EQ(style.GrabMinSize, dark_at_two.GrabMinSize);

    // Back on a monitor of scale 1, after 1.5 on the way: the figures of 1.
    install_theme(style, 1.5f);
    install_theme(style, 1.0f);
    const float pairs[][2] = {
        {style.WindowPadding.x, dark.WindowPadding.x},   {style.WindowPadding.y, dark.WindowPadding.y},
        {style.FramePadding.x, dark.FramePadding.x},     {style.FramePadding.y, dark.FramePadding.y},
        {style.ItemSpacing.x, dark.ItemSpacing.x},       {style.ItemSpacing.y, dark.ItemSpacing.y},
        {style.ScrollbarSize, dark.ScrollbarSize},       {style.GrabMinSize, dark.GrabMinSize},
        {style.WindowMinSize.x, dark.WindowMinSize.x},   {style.IndentSpacing, dark.IndentSpacing},
        {style.MouseCursorScale, dark.MouseCursorScale},
    };
    for (auto [got, want] : pairs) EXPECT_EQ(got, want);
    EXPECT_EQ(style.Colors[ImGuiCol_Text].x, 184 / 255.0f);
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
        {ImGuiCol_CheckMark, rgb(184, 178, 162)},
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
