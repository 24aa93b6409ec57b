/*
 * Turns page snapshots and screen grabs into pixel counts, and reruns a named test of this
 * executable in a child on an X server of its own. page_on_screen walks a snapshot and a
 * screenshot together and fills the counts that shows_page judges and describe prints. Images
 * meant for a person go through replace_whole. run_desktop_child starts the X server, then the
 * compositor and window manager if asked, then the child, whose environment tells in_desktop_child
 * and desktop_child_composited where they run.
 */
#include "support/screen_pixels.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/bound_scale.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlino::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "PARLINO_DESKTOP_CHILD";
constexpr const char* kCompositorVariable = "PARLINO_DESKTOP_COMPOSITOR";
// Inclusive: a channel of 0x80 matches anything from 0x70 to 0x90.
constexpr int kChannelTolerance = 16;

// Compares the three low bytes and ignores the top one, so an opaque page pixel can match a screen
// pixel whose top byte is zero.
bool close_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > kChannelTolerance) return false;
  return true;
}

}  // namespace

std::optional<Png> read_png(const std::filesystem::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // cairo reports failure through the status of a surface object, not a null pointer, so the
  // failed surface is destroyed as well.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  Png png{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), {}};
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  png.argb.reserve(std::size_t(png.width) * std::size_t(png.height));
  // Rows are stepped by the stride, which may exceed four bytes per pixel times the width. cairo
  // stores a pixel as a native-endian 32-bit word, so reading it whole gives 0xAARRGGBB on either
  // byte order.
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x)
      png.argb.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  cairo_surface_destroy(surface);
  return png;
}

namespace {

// `path` written by `write` under a name of this process, then renamed: replaced whole.
template <typename Write>
void replace_whole(const std::filesystem::path& path, Write write) {
  // The temporary name lies in the target's own directory, which keeps the rename within one file
  // system; the process id keeps parallel runs apart.
  const std::filesystem::path part = path.string() + "." + std::to_string(::getpid()) + ".part";
  std::error_code ignored;
  if (write(part)) std::filesystem::rename(part, path, ignored);
  // After a successful rename there is nothing left to remove; after a failed write or rename this
  // clears the partial file. Errors are dropped, so the caller does not learn that no image was
  // kept.
  std::filesystem::remove(part, ignored);
}

}  // namespace

void write_png(const Screenshot& shot, const std::filesystem::path& path) {
  // RGB24 ignores the top byte of each pixel, so the image is opaque whatever the screenshot holds
  // there.
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  unsigned char* data = cairo_image_surface_get_data(out);
  const int stride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = shot.at(x, y);
  // cairo has to be told that the pixels were changed behind its back before it uses the surface
  // again.
  cairo_surface_mark_dirty(out);
  replace_whole(path, [&](const std::filesystem::path& part) {
    return cairo_surface_write_to_png(out, part.c_str()) == CAIRO_STATUS_SUCCESS;
  });
  cairo_surface_destroy(out);
}

void keep_png(const std::filesystem::path& written) {
  replace_whole(std::filesystem::path(PARLINO_TEST_BINARY_DIR) / written.filename(), [&](const auto& part) {
    std::error_code failed;
    return std::filesystem::copy_file(written, part, std::filesystem::copy_options::overwrite_existing, failed);
  });
}

Screenshot flat(int width, int height, std::uint32_t colour) {
  Screenshot shot{width, height, {}};
  shot.pixels.assign(std::size_t(width) * std::size_t(height), colour);
  return shot;
}

Png cut_to(const Png& page, const std::vector<ShapeRect>& shape) {
  Png out = page;
  // Rectangles are half-open: x 10 with width 5 covers 10 to 14. An empty shape clears the whole
  // page, and the zero written has alpha 0, so page_on_screen counts it as clear.
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (std::ranges::none_of(shape, [&](const ShapeRect& r) {
            return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
          }))
        out.argb[std::size_t(y) * page.width + x] = 0;
  return out;
}

PageOnScreen page_on_screen(const Png& page, const Screenshot& screen, std::uint32_t below) {
  return page_on_screen(page, screen, flat(screen.width, screen.height, below));
}

PageOnScreen page_on_screen(const Png& page, const Screenshot& screen, const Screenshot& below,
                            const std::optional<Screenshot>& translucent_over) {
  PageOnScreen seen;
  const auto fits = [&](const Screenshot& s) { return s.width == screen.width && s.height == screen.height; };
  // On a size mismatch all counts stay zero, and shows_page is then false because it needs an
  // opaque pixel.
  if (page.width != screen.width || page.height != screen.height || !fits(below) ||
      (translucent_over && !fits(*translucent_over)))
    return seen;
  std::set<std::uint32_t> colours;
  std::size_t black = 0;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x) {
      std::uint32_t drawn = page.at(x, y);
      const std::uint32_t shown = screen.at(x, y), alpha = drawn >> 24;
      if (alpha != 0 && alpha != 0xff && translucent_over) {
        // Premultiplied: the page's colour plus what shows through.
        const std::uint32_t back = translucent_over->at(x, y);
        // Example: 0x80400000 over white has alpha 128, so red is 64 + 255 * 127 / 255 = 191 and
        // green and blue are 127, giving 0xffbf7f7f. The full alpha sends the result into the
        // opaque branch below, and the cap at 255 keeps a channel from spilling into its
        // neighbour.
        std::uint32_t blended = 0xff000000;
        for (int shift : {0, 8, 16})
          blended |= std::min(255u, ((drawn >> shift) & 0xff) + ((back >> shift) & 0xff) * (255 - alpha) / 255) << shift;
        drawn = blended;
      }
      // A partly transparent pixel that was not blended matches neither branch, so opaque and
      // clear together may be fewer than the page's pixels.
      if (drawn >> 24 == 0xff) {
        ++seen.opaque;
        seen.as_drawn += close_colour(drawn, shown);
        colours.insert(shown);
        black += shown == 0;
      } else if (drawn >> 24 == 0) {
        ++seen.clear;
        seen.clear_show_below += close_colour(shown, below.at(x, y));
      }
    }
  seen.colours = colours.size();
  // Without opaque pixels the share is set to 0 to avoid dividing by zero.
  seen.black = seen.opaque ? double(black) / double(seen.opaque) : 0;
  return seen;
}

// The area is not clipped to the shot, so it must lie wholly inside it.
Screenshot crop(const Screenshot& shot, const ShapeRect& area) {
  Screenshot out{area.width, area.height, {}};
  out.pixels.reserve(std::size_t(area.width) * std::size_t(area.height));
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) out.pixels.push_back(shot.at(x, y));
  return out;
}

std::size_t pixels_differing(const Screenshot& a, const Screenshot& b, int tolerance) {
  // The larger count is returned, so 10x10 against 10x12 gives 120.
  if (a.width != b.width || a.height != b.height) return std::max(a.pixels.size(), b.pixels.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int shift : {0, 8, 16})
      if (std::abs(int((a.pixels[i] >> shift) & 0xff) - int((b.pixels[i] >> shift) & 0xff)) > tolerance) {
        // Leaving the channel loop here counts a pixel once even when all three channels differ.
        ++differing;
        break;
      }
  return differing;
}

Screenshot as_shown(const Png& page) {
  Screenshot shot{page.width, page.height, {}};
  shot.pixels.reserve(page.argb.size());
  // Drops the alpha without blending, so a translucent pixel would keep its darkened premultiplied
  // colour.
  for (const std::uint32_t p : page.argb) shot.pixels.push_back(p & 0xffffff);
  return shot;
}

std::string describe(const PageOnScreen& seen) {
  return fmt::format("{} of {} opaque pixels as drawn ({} colours, {:.3f} black), {} of {} clear ones show the desktop",
                     seen.as_drawn, seen.opaque, seen.colours, seen.black, seen.clear_show_below, seen.clear);
}

std::optional<std::size_t> pixels_not(const std::string& display, const ShapeRect& area, std::uint32_t colour) {
  const auto shot = grab_screen(display, area.x, area.y, area.width, area.height);
  if (!shot) return std::nullopt;
  // An exact comparison of the whole word, without the tolerance page_on_screen allows.
  return std::size_t(std::ranges::count_if(shot->pixels, [&](std::uint32_t p) { return p != colour; }));
}

std::optional<std::size_t> pixels_around_not(const std::string& display, const ShapeRect& area, int margin,
                                             std::uint32_t colour) {
  const auto shot =
      grab_screen(display, area.x - margin, area.y - margin, area.width + 2 * margin, area.height + 2 * margin);
  if (!shot) return std::nullopt;
  std::size_t differing = 0;
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x) {
      // The grab begins `margin` before the area, so the area starts at (margin, margin) in the
      // shot. For a 100x50 area with margin 5 the grab is 110x60, and x 5 to 104 with y 5 to 54 is
      // left out of the count.
      const bool inside = x >= margin && y >= margin && x < margin + area.width && y < margin + area.height;
      differing += !inside && shot->at(x, y) != colour;
    }
  return differing;
}

// Locals go in reverse order: openbox and picom are stopped before the directory holding their
// logs and before the X server they are connected to. A skip or failed assertion returns from this
// function only, so the caller's own code after the call still runs.
void run_desktop_child(const DesktopChild& child) {
  std::string why_not;
  auto xvfb = Xvfb::start(why_not, child.screen);
  if (!xvfb) GTEST_SKIP() << "no X server for the desktop case: " << why_not;
  TempDir home;
  std::unique_ptr<testing::BackgroundProcess> picom;
  if (child.compositor) {
    auto program = testing::find_program("picom");
    if (!program) GTEST_SKIP() << "picom is not installed";
    picom = std::make_unique<testing::BackgroundProcess>(
        *program, std::vector<std::string>{"--backend", "xrender", "--config", "/dev/null"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb->display()}}, home.path() / "picom.log");
    ASSERT_TRUE(picom->started());
  }
  std::unique_ptr<testing::BackgroundProcess> openbox;
  if (child.window_manager) {
    auto program = testing::find_program("openbox");
    if (!program) GTEST_SKIP() << "openbox is not installed";
    openbox = std::make_unique<testing::BackgroundProcess>(
        *program, std::vector<std::string>{"--sm-disable"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb->display()}, {"HOME", home.path().string()}},
        home.path() / "openbox.log");
    ASSERT_TRUE(openbox->started());
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The loop ends when the manager is up, after 30 seconds, or when openbox has exited; the
    // assertion after it asks again to tell these apart.
    while (!window_manager_running(xvfb->display()) && std::chrono::steady_clock::now() < until && !openbox->exited())
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(window_manager_running(xvfb->display())) << "openbox did not come up: " << openbox->log();
  }
  testing::ProcessOptions options;
  // Bounded as a test executable's entry is: three times as long in a build that stretches its bounds.
  options.timeout_seconds = rt::kBoundScale > 1 ? 900 : 300;
  // nullopt removes a variable the child would otherwise inherit, so a case without a compositor
  // does not see a marker left in the parent's environment. The XDG directories under the
  // temporary home keep the child away from the user's own data and settings.
  options.environment = {{kChildVariable, "1"},
                         {"DISPLAY", xvfb->display()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"GDK_BACKEND", "x11"},
                         {"GDK_SCALE", std::to_string(child.scale)},
                         {"NO_AT_BRIDGE", "1"},
                         {"HOME", home.path().string()},
                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                         {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"XDG_RUNTIME_DIR", home.path().string()},
                         {kCompositorVariable, child.compositor ? std::optional<std::string>("1") : std::nullopt}};
  // Runs this same binary again, limited to one test; the second flag is needed because gtest
  // passes over DISABLED_ tests even when the filter names them.
  const auto run = testing::run_process(std::filesystem::read_symlink("/proc/self/exe").string(),
                                        {"--gtest_filter=" + child.test, "--gtest_also_run_disabled_tests"}, options);
  EXPECT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;
  // A zero exit status is not enough: gtest also returns it when the filter matches no test or the
  // test skips itself.
  EXPECT_NE(run.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << run.standard_output;
}

// Only the variable's presence counts. run_desktop_child sets it through the child's options, not
// in its own process.
bool in_desktop_child() { return std::getenv(kChildVariable) != nullptr; }
bool desktop_child_composited() { return std::getenv(kCompositorVariable) != nullptr; }

}  // namespace parlino::test
