#pragma once
// Where a release's manifest pair is served, the pairs kept of every
// release, and the release before a staged one: publishing a pair, widening
// or halting a rollout, and rolling back to a kept release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::publish {

// The folder whose manifest.json a launcher asks for: OUTDIR itself without
// a channel (as launchers built without one ask), else OUTDIR/{platform}/{channel}.
// The objects stay in OUTDIR's files/ and chunks/ for every one of them.
platform::Path manifest_dir(const platform::Path& out_dir, std::string_view platform,
                            const std::optional<std::string>& channel);

// The kept pair of every release packed: releases/{serial}.json and its
// .json.sig in the manifest's folder, where no launcher asks.
inline constexpr const char* kept_releases_folder = "releases";
// The release before a staged one, for fresh installs outside its share.
inline constexpr const char* previous_manifest_name = "manifest.previous.json";
inline constexpr const char* previous_signature_name = "manifest.previous.json.sig";

// Publishes a signed pair in dir: kept under releases/ first; then, when the
// release it replaces reached every install and was another build, that one
// becomes the previous pair; last the pair itself (signature, then manifest).
Expected<void, std::string> publish_pair(const platform::Path& dir, const Manifest& manifest,
                                         const std::string& json, const std::string& signature);

// Signs the current release of dir again for percent of installs, under the
// next serial; the objects are not touched.
Expected<Manifest, std::string> set_rollout(const platform::Path& key_file, std::uint32_t percent,
                                            const platform::Path& dir);

// Publishes the newest kept release of build again under the next serial,
// for every install and without expiry unless given one, once out_dir still
// holds every object it names.
Expected<Manifest, std::string> roll_back(const platform::Path& key_file, std::string_view build,
                                          std::optional<std::int64_t> expires, const platform::Path& out_dir,
                                          const platform::Path& dir);

}  // namespace quenwold::publish
