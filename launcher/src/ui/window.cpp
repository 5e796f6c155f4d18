#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"
#include "quenwold/install/log.hpp"
#include "settings.hpp"
#include "ui/app.hpp"
#include "ui/painted_frame.hpp"
#include "ui/palette.hpp"
#include "ui/scale.hpp"
#include "ui/theme.hpp"

namespace quenwold {
namespace {

// One frame per wake-up is not enough: ImGui needs a second one to see a click
// whose press and release came in one batch, and to lay out a scroll bar that
// appeared in the first.
constexpr int frames_per_wakeup = 2;

// Under the panels, which cover it all.
constexpr palette::Rgb clear_colour = palette::panel_fill;

// GLFW reports errors through a callback, possibly on a worker's thread (a
// repaint request); the last description is what a failed call returns.
struct ErrorSlot {
    std::mutex lock;
    std::string last;
};
// Never destroyed: a worker may still ask for a frame while the process ends.
ErrorSlot& errors() {
    static auto* slot = new ErrorSlot;
    return *slot;
}
void on_glfw_error(int, const char* description) {
    std::lock_guard guard(errors().lock);
    errors().last = description ? description : "unknown GLFW error";
}
std::string last_glfw_error() {
    std::lock_guard guard(errors().lock);
    return errors().last;
}

// Repaint requests come from worker threads and must not race glfwTerminate:
// they post only while the window is open, under this lock.
struct Wakeup {
    std::mutex lock;
    bool open = false;
};
Wakeup& wakeup() {
    static auto* w = new Wakeup;
    return *w;
}
void request_frame() {
    std::lock_guard guard(wakeup().lock);
    if (wakeup().open) glfwPostEmptyEvent();
}
void set_open(bool open) {
    std::lock_guard guard(wakeup().lock);
    wakeup().open = open;
}

// What the window's own callbacks note for the loop, which acts on it between frames.
struct WindowEvents {
    int enter = 0;
    float content_scale = 1.0f;  // the latest the window reported
};
// Installed before ImGui's callbacks, which chain to it.
void on_key(GLFWwindow* window, int key, int, int action, int) {
    if (action != GLFW_PRESS || (key != GLFW_KEY_ENTER && key != GLFW_KEY_KP_ENTER)) return;
    if (auto* events = static_cast<WindowEvents*>(glfwGetWindowUserPointer(window))) ++events->enter;
}
// The window went to a monitor of another scale. GLFW keeps its size in
// pixels meanwhile; the loop rescales once an atlas for the new scale is built.
void on_content_scale(GLFWwindow* window, float x, float) {
    if (auto* events = static_cast<WindowEvents*>(glfwGetWindowUserPointer(window)))
        events->content_scale = usable_content_scale(x);
}

struct GlfwSession {
    ~GlfwSession() { glfwTerminate(); }
};
struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// An atlas built on a thread of its own (build_typeface_atlas), or on this
// one when no thread can be had. When it is done it asks for a frame, so the
// window can put it in while it waits for events.
class AtlasBuild {
public:
    AtlasBuild(Glyphs glyphs, float content_scale) : glyphs_(glyphs), content_scale_(content_scale) {
        try {
            built_ = std::async(std::launch::async, [glyphs, content_scale] {
                auto atlas = build_typeface_atlas(glyphs, content_scale);
                request_frame();
                return atlas;
            });
        } catch (const std::system_error&) {
            // take() builds it.
        }
    }
    bool ready() const {
        return !built_.valid() || built_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits for the atlas. Nothing when it could not be built for want of memory.
    std::unique_ptr<ImFontAtlas> take() {
        try {
            return built_.valid() ? built_.get() : build_typeface_atlas(glyphs_, content_scale_);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

private:
    Glyphs glyphs_;
    float content_scale_;
    std::future<std::unique_ptr<ImFontAtlas>> built_;
};

// Where a new window goes, so the atlas built while it is made has its scale.
float primary_content_scale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    return usable_content_scale(x);
}
// The monitor the window did go to; another than the primary one at times.
float window_content_scale(GLFWwindow* window) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window, &x, &y);
    return usable_content_scale(x);
}

void set_size_limits(GLFWwindow* window, float content_scale) {
    const PixelSize least = scaled(window_min_size, content_scale);
    glfwSetWindowSizeLimits(window, least.width, least.height, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// How frames reach the window: through ImGui's OpenGL 3 renderer, or, where
// no OpenGL 3.0 context can be made (Windows without a GPU driver offers
// OpenGL 1.1 only), painted on the CPU and drawn as pixels (painted_frame.hpp).
enum class Renderer { opengl3, painted };

// Between frames only: the OpenGL 3 renderer's font texture is made again
// from the new atlas. False when there is none (no memory to build it).
bool replace_atlas(std::unique_ptr<ImFontAtlas>& in_use, std::unique_ptr<ImFontAtlas> next,
                   Renderer renderer) {
    if (!next) return false;
    if (renderer == Renderer::opengl3) ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui::GetIO().Fonts = next.get();
    in_use = std::move(next);
    if (renderer == Renderer::opengl3) ImGui_ImplOpenGL3_CreateFontsTexture();
    return true;
}

std::vector<PixelBox> work_areas() {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<PixelBox> areas;
    for (int i = 0; i < count; ++i) {
        PixelBox area;
        glfwGetMonitorWorkarea(monitors[i], &area.x, &area.y, &area.width, &area.height);
        areas.push_back(area);
    }
    return areas;
}

// Between frames, with the atlas of the new scale in use: the style, the
// limits and the window's size follow it.
void rescale_window(GLFWwindow* window, float from, float to) {
    install_theme(ImGui::GetStyle(), to);
    const bool resizable =
        !glfwGetWindowAttrib(window, GLFW_MAXIMIZED) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
    // Read before the new limits, which may grow the window to their minimum.
    PixelSize size;
    int x = 0, y = 0, left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowSize(window, &size.width, &size.height);
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    set_size_limits(window, to);
    if (!resizable) return;
    const PixelSize next = rescaled(size, from, to);
    const PixelBox framed =
        resized_about_centre({x - left, y - top, size.width + left + right, size.height + top + bottom},
                             {next.width + left + right, next.height + top + bottom}, work_areas());
    glfwSetWindowPos(window, framed.x + left, framed.y + top);
    glfwSetWindowSize(window, next.width, next.height);
}

// The atlas of every glyph: built after the first frame, and again whenever
// the window reports another content scale. Put in between frames, with the
// style and the window's size for its scale.
class FullAtlas {
public:
    explicit FullAtlas(float content_scale)
        : scale_(content_scale), build_(std::in_place, Glyphs::all, content_scale) {}
    // in_use and content_scale: the atlas the window draws with and its scale.
    // needed: the next frame has text only this atlas can draw, so it is
    // waited for rather than drawn as '?' first and changed a moment later.
    void update(GLFWwindow* window, Renderer renderer, float reported, bool needed,
                std::unique_ptr<ImFontAtlas>& in_use, float& content_scale) {
        if (reported != scale_) {
            // One in flight for the old scale is waited for here and dropped.
            build_.emplace(Glyphs::all, reported);
            scale_ = reported;
        }
        if (!build_ || (!needed && !build_->ready())) return;
        if (replace_atlas(in_use, build_->take(), renderer) && scale_ != content_scale) {
            rescale_window(window, content_scale, scale_);
            content_scale = scale_;
        }
        build_.reset();
    }

    bool pending() const { return build_.has_value(); }

private:
    float scale_;
    std::optional<AtlasBuild> build_;
};

struct ImGuiSession {
    explicit ImGuiSession(ImFontAtlas* atlas) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext(atlas);
        ImGui::GetIO().IniFilename = nullptr;  // nothing of the window is kept between runs
    }
    ~ImGuiSession() { ImGui::DestroyContext(); }
};
struct BackendSession {
    bool glfw = false, opengl3 = false;
    ~BackendSession() {
        if (opengl3) ImGui_ImplOpenGL3_Shutdown();
        if (glfw) ImGui_ImplGlfw_Shutdown();
    }
};

void window_hints(const std::string& title) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, title.c_str());
}

struct OpenedWindow {
    WindowHandle window;
    Renderer renderer = Renderer::opengl3;
    std::string no_opengl3;  // why the OpenGL 3.0 context could not be made
};

// An OpenGL 3.0 context first; else whatever context the system has, even
// OpenGL 1.0, which is enough to show painted frames. GLFW's description when
// neither can be made.
Expected<OpenedWindow, std::string> open_window(PixelSize size) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    const std::string title(settings::game_name);
    window_hints(title);
    OpenedWindow opened;
    opened.window.reset(glfwCreateWindow(size.width, size.height, title.c_str(), nullptr, nullptr));
    if (opened.window) return opened;
    opened.no_opengl3 = last_glfw_error();
    glfwDefaultWindowHints();
    window_hints(title);
    opened.window.reset(glfwCreateWindow(size.width, size.height, title.c_str(), nullptr, nullptr));
    if (!opened.window) return unexpected(last_glfw_error());
    opened.renderer = Renderer::painted;
    return opened;
}

void clear_back_buffer(GLFWwindow* window) {
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(clear_colour.r / 255.0f, clear_colour.g / 255.0f, clear_colour.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// OpenGL 3.0's framebuffer objects, looked up at run time: Windows exports
// only OpenGL 1.1 by name, and an older context has none.
struct FramebufferCalls {
    void(APIENTRY* generate)(GLsizei, GLuint*);
    void(APIENTRY* bind)(GLenum, GLuint);
    void(APIENTRY* attach_texture)(GLenum, GLenum, GLenum, GLuint, GLint);
    GLenum(APIENTRY* status)(GLenum);
    void(APIENTRY* blit)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum);
    void(APIENTRY* remove)(GLsizei, const GLuint*);
};
constexpr GLenum gl_bgra = 0x80E1, gl_unsigned_int_8_8_8_8_rev = 0x8367, gl_read_framebuffer = 0x8CA8,
                 gl_colour_attachment0 = 0x8CE0, gl_framebuffer_complete = 0x8CD5;

template <typename Call>
bool look_up(Call& call, const char* name) {
    call = reinterpret_cast<Call>(glfwGetProcAddress(name));
    return call != nullptr;
}

std::optional<FramebufferCalls> framebuffer_calls() {
    FramebufferCalls calls{};
    if (look_up(calls.generate, "glGenFramebuffers") && look_up(calls.bind, "glBindFramebuffer") &&
        look_up(calls.attach_texture, "glFramebufferTexture2D") &&
        look_up(calls.status, "glCheckFramebufferStatus") && look_up(calls.blit, "glBlitFramebuffer") &&
        look_up(calls.remove, "glDeleteFramebuffers"))
        return calls;
    return std::nullopt;
}

// Into the back buffer through a texture and a blit with no scaling or change
// of format, which a driver does as a plain copy; glDrawPixels goes through a
// program of the driver's own, which a software driver must first compile.
// False when it could not be done.
bool blit_painted(GLFWwindow* window, const PaintedFrame& frame) {
    const std::optional<FramebufferCalls> calls = framebuffer_calls();
    if (!calls) return false;
    // Earlier errors are not this copy's; a lost context would report one forever.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    int framebuffer_width = 0, framebuffer_height = 0;
    glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
    GLuint texture = 0, framebuffer = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Unsized GL_RGBA given BGRA texels: kept as given, the window's own format.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, frame.width, frame.height, 0, gl_bgra,
                 gl_unsigned_int_8_8_8_8_rev, frame.pixels.data());
    calls->generate(1, &framebuffer);
    calls->bind(gl_read_framebuffer, framebuffer);
    calls->attach_texture(gl_read_framebuffer, gl_colour_attachment0, GL_TEXTURE_2D, texture, 0);
    const bool complete = calls->status(gl_read_framebuffer) == gl_framebuffer_complete;
    if (complete) {
        glDisable(GL_SCISSOR_TEST);
        // The frame's top row is the texture's first, which OpenGL counts as
        // its bottom: copied to the top of the window.
        calls->blit(0, 0, frame.width, frame.height, 0, framebuffer_height, frame.width,
                    framebuffer_height - frame.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    calls->bind(gl_read_framebuffer, 0);
    calls->remove(1, &framebuffer);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
    return complete && glGetError() == GL_NO_ERROR;
}

// Into the back buffer: blitted where the context can, else with OpenGL 1.0's
// calls alone, glDrawPixels of R, G, B, A bytes, rows bottom up, the frame's
// top row at the window's top. `rows` is kept from frame to frame.
void draw_painted(GLFWwindow* window, const PaintedFrame& frame, std::vector<std::uint8_t>& rows) {
    clear_back_buffer(window);
    if (frame.pixels.empty()) return;
    if (blit_painted(window, frame)) return;
    const std::size_t width = static_cast<std::size_t>(frame.width);
    rows.resize(width * static_cast<std::size_t>(frame.height) * 4);
    std::uint8_t* out = rows.data();
    for (int y = frame.height - 1; y >= 0; --y) {
        const std::uint32_t* in = frame.pixels.data() + static_cast<std::size_t>(y) * width;
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            out[0] = static_cast<std::uint8_t>(in[x] >> 16);
            out[1] = static_cast<std::uint8_t>(in[x] >> 8);
            out[2] = static_cast<std::uint8_t>(in[x]);
            out[3] = 255;
        }
    }
    int framebuffer_width = 0, framebuffer_height = 0;
    glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, framebuffer_width, 0, framebuffer_height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelZoom(1.0f, 1.0f);
    glRasterPos2i(0, std::max(0, framebuffer_height - frame.height));
    glDrawPixels(frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
}

// What the window keeps for painting frames.
struct Painter {
    std::vector<std::uint8_t> rows;
    bool refusal_logged = false;
};

void draw_one_frame(GLFWwindow* window, LauncherApp& app, const WindowContext& context, WindowEvents& events,
                    float content_scale, Renderer renderer, Painter& painter) {
    if (renderer == Renderer::opengl3) ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const FrameInput input{events.enter > 0, content_scale};
    events.enter = 0;
    draw_frame(app, context, input);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    if (renderer == Renderer::opengl3) {
        clear_back_buffer(window);
        ImGui_ImplOpenGL3_RenderDrawData(data);
    } else {
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        unsigned char* texels = nullptr;
        int width = 0, height = 0;
        atlas.GetTexDataAsRGBA32(&texels, &width, &height);
        const PaintTexture textures[] = {{atlas.TexID, {texels, width, height}}};
        const PaintedFrame frame = paint_draw_data(*data, textures, clear_colour);
        if (!frame.refused.empty() && !painter.refusal_logged) {
            log_line("a frame could not be painted whole: it has " + frame.refused);
            painter.refusal_logged = true;
        }
        draw_painted(window, frame, painter.rows);
    }
    glfwSwapBuffers(window);
}

std::string gl_string(GLenum name) {
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    return text ? text : "unknown";
}

}  // namespace

Expected<void, std::string> run_window() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return unexpected(last_glfw_error());
    GlfwSession glfw;
    // Rasterised while the window and its OpenGL context are made, which takes
    // far longer and needs no atlas.
    float content_scale = primary_content_scale();
    AtlasBuild first_atlas(Glyphs::latin1, content_scale);

    // Sized here rather than by GLFW_SCALE_TO_MONITOR: with it, Windows
    // shrinks a window moved to a lower scale only as far as the limits set
    // for the higher one.
    auto opened = open_window(scaled(window_size, content_scale));
    if (!opened) return unexpected(opened.error());
    WindowHandle window = std::move(opened->window);
    const Renderer renderer = opened->renderer;
    set_size_limits(window.get(), content_scale);
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);
    // The log is where support learns why the window looks slow to redraw.
    if (renderer == Renderer::painted)
        log_line("no OpenGL 3.0 (" + opened->no_opengl3 +
                 "): frames painted on the CPU, shown through OpenGL " + gl_string(GL_VERSION));

    WindowEvents events{0, window_content_scale(window.get())};
    glfwSetWindowUserPointer(window.get(), &events);
    glfwSetKeyCallback(window.get(), on_key);
    glfwSetWindowContentScaleCallback(window.get(), on_content_scale);

    // Declared before the context, which only borrows it.
    std::unique_ptr<ImFontAtlas> atlas = first_atlas.take();
    if (!atlas) return unexpected(std::string("out of memory"));
    ImGuiSession imgui(atlas.get());
    BackendSession backends;
    if (renderer == Renderer::opengl3) {
        backends.opengl3 = ImGui_ImplOpenGL3_Init("#version 130");
        if (!backends.opengl3) return unexpected(std::string("the OpenGL renderer could not start"));
    }
    GLFWwindow* raw = window.get();
    backends.glfw = ImGui_ImplGlfw_InitForOpenGL(raw, true);
    if (!backends.glfw) return unexpected(std::string("the OpenGL renderer could not start"));

    const WindowContext context{RepaintHandle{request_frame},
                                [raw] { glfwSetWindowShouldClose(raw, GLFW_TRUE); }};
    set_open(true);
    LauncherApp app = create_launcher_app(context, content_scale);
    Painter painter;
    // The first frame is painted on the CPU whatever the context: drawn through
    // OpenGL 3 it would wait for ImGui's shaders to compile (and, on a software
    // driver, for the code made from them). The second frame pays that, with
    // this one already on screen.
    draw_one_frame(raw, app, context, events, content_scale, Renderer::painted, painter);
    // What can wait for the first frame: the update run and every other glyph.
    start_first_run(app, context);
    FullAtlas full_atlas(content_scale);

    // Event-driven: draw, then sleep until input or a repaint request (or,
    // while a download runs, a second).
    for (int drawn = 1; !glfwWindowShouldClose(raw);) {
        full_atlas.update(raw, renderer, events.content_scale,
                          full_atlas.pending() && screen_needs_every_glyph(app), atlas, content_scale);
        for (; drawn < frames_per_wakeup && !glfwWindowShouldClose(raw); ++drawn)
            draw_one_frame(raw, app, context, events, content_scale, renderer, painter);
        if (glfwWindowShouldClose(raw)) break;
        if (app.wants_ticks)
            glfwWaitEventsTimeout(1.0);
        else
            glfwWaitEvents();
        drawn = 0;
    }
    set_open(false);
    return {};
}

}  // namespace quenwold
