#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl2.h"
#include "ui/app.hpp"
#include "ui/theme.hpp"

namespace quenwold {
namespace {

constexpr int window_width = 520, window_height = 380;
constexpr int min_width = 420, min_height = 300;
// One frame per wake-up is not enough: ImGui needs a second one to see a click
// whose press and release came in one batch, and to lay out a scroll bar that
// appeared in the first.
constexpr int frames_per_wakeup = 2;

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

struct KeyPresses {
    int enter = 0;
};
// Installed before ImGui's callbacks, which chain to it.
void on_key(GLFWwindow* window, int key, int, int action, int) {
    if (action != GLFW_PRESS || (key != GLFW_KEY_ENTER && key != GLFW_KEY_KP_ENTER)) return;
    if (auto* presses = static_cast<KeyPresses*>(glfwGetWindowUserPointer(window))) ++presses->enter;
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

float primary_content_scale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

// Between frames only: the backend's font texture is made again from the new atlas.
void replace_atlas(std::unique_ptr<ImFontAtlas>& in_use, std::unique_ptr<ImFontAtlas> next) {
    if (!next) return;
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui::GetIO().Fonts = next.get();
    in_use = std::move(next);
    ImGui_ImplOpenGL2_CreateFontsTexture();
}

struct ImGuiSession {
    explicit ImGuiSession(ImFontAtlas* atlas) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext(atlas);
        ImGui::GetIO().IniFilename = nullptr;  // nothing of the window is kept between runs
    }
    ~ImGuiSession() { ImGui::DestroyContext(); }
};
struct BackendSession {
    bool glfw = false, opengl = false;
    ~BackendSession() {
        if (opengl) ImGui_ImplOpenGL2_Shutdown();
        if (glfw) ImGui_ImplGlfw_Shutdown();
    }
};

// What ImGui's GLFW backend tells ImGui at each frame, for the first frame,
// which is drawn before that backend starts.
void describe_display(GLFWwindow* window) {
    ImGuiIO& io = ImGui::GetIO();
    int width = 0, height = 0, framebuffer_width = 0, framebuffer_height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    if (width > 0 && height > 0)
        io.DisplayFramebufferScale =
            ImVec2(static_cast<float>(framebuffer_width) / static_cast<float>(width),
                   static_cast<float>(framebuffer_height) / static_cast<float>(height));
    io.DeltaTime = 1.0f / 60.0f;
}

void draw_one_frame(GLFWwindow* window, LauncherApp& app, const WindowContext& context, KeyPresses& presses,
                    const BackendSession& backends) {
    ImGui_ImplOpenGL2_NewFrame();
    if (backends.glfw)
        ImGui_ImplGlfw_NewFrame();
    else
        describe_display(window);
    ImGui::NewFrame();
    const FrameInput input{presses.enter > 0};
    presses.enter = 0;
    draw_frame(app, context, input);
    ImGui::Render();

    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(12 / 255.0f, 11 / 255.0f, 10 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

Expected<void, std::string> run_window() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return unexpected(last_glfw_error());
    GlfwSession glfw;
    // Rasterised while the window and its OpenGL context are made, which takes
    // far longer and needs no atlas.
    const float content_scale = primary_content_scale();
    AtlasBuild first_atlas(Glyphs::latin1, content_scale);

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Quenwold");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Quenwold");
    WindowHandle window{glfwCreateWindow(window_width, window_height, "Quenwold", nullptr, nullptr)};
    if (!window) return unexpected(last_glfw_error());
    glfwSetWindowSizeLimits(window.get(), min_width, min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);

    KeyPresses presses;
    glfwSetWindowUserPointer(window.get(), &presses);
    glfwSetKeyCallback(window.get(), on_key);

    // Declared before the context, which only borrows it.
    std::unique_ptr<ImFontAtlas> atlas = first_atlas.take();
    if (!atlas) return unexpected(std::string("out of memory"));
    ImGuiSession imgui(atlas.get());
    BackendSession backends;
    // ImGui's fixed-function renderer: it has no GLSL to compile, which before
    // the first frame costs a software renderer about 10 ms. The context is
    // still OpenGL 3.0, whose compatibility profile keeps fixed function.
    backends.opengl = ImGui_ImplOpenGL2_Init();
    if (!backends.opengl) return unexpected(std::string("the OpenGL renderer could not start"));

    GLFWwindow* raw = window.get();
    const WindowContext context{RepaintHandle{request_frame},
                                [raw] { glfwSetWindowShouldClose(raw, GLFW_TRUE); }};
    set_open(true);
    LauncherApp app = create_launcher_app(context);
    draw_one_frame(raw, app, context, presses, backends);
    // What can wait for the first frame: ImGui's GLFW backend, which first loads
    // eight cursors from the cursor theme (no input is lost meanwhile: GLFW
    // hands it over only when events are next polled), the update run and
    // every other glyph.
    backends.glfw = ImGui_ImplGlfw_InitForOpenGL(raw, true);
    if (!backends.glfw) return unexpected(std::string("the OpenGL renderer could not start"));
    start_first_run(app, context);
    std::optional<AtlasBuild> full_atlas(std::in_place, Glyphs::all, content_scale);

    // Event-driven: draw, then sleep until input or a repaint request.
    for (int drawn = 1; !glfwWindowShouldClose(raw);) {
        if (full_atlas && full_atlas->ready()) {
            replace_atlas(atlas, full_atlas->take());
            full_atlas.reset();
        }
        for (; drawn < frames_per_wakeup && !glfwWindowShouldClose(raw); ++drawn)
            draw_one_frame(raw, app, context, presses, backends);
        if (!glfwWindowShouldClose(raw)) glfwWaitEvents();
        drawn = 0;
    }
    set_open(false);
    return {};
}

}  // namespace quenwold
