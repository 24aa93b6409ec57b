/*
 * Holds the shell script that checks and swaps a release, and builds the two commands that run it.
 * Both commands pass the same script text to the shell and differ in the name given as $0, which
 * selects the mode, and in the positional arguments, whose order must match the script's
 * assignments. The swap also carries the filtered session variables, since the relaunched app
 * inherits the script's environment.
 */
#include "updates/desktop/swap_script.h"

#include <algorithm>
#include <iterator>

namespace parlino::updates::desktop {

// The seal does not list itself, so a folder of 10 files needs 9 seal lines. The wait for the
// parent ends after 600 polls of 0.2 s, about two minutes, with exit 2; no trap is set yet, so
// nothing is moved or recorded. The work folder lies beside the destination, which lets each mv be
// a rename. Exit 4 means that the copy failed before the installed release was moved, 7 that the
// new one failed in place, 3 a signal, which is not recorded. The traps are cleared before the
// backup rotation, so its failure cannot undo a started release.
const std::string_view kSwapScript = R"SH(set -eu
umask 077

count_tree() {
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -L "$entry" ]; then return 1; fi
    [ -e "$entry" ] || continue
    if [ -d "$entry" ]; then
      count_tree "$entry" || return 1
    elif [ -f "$entry" ]; then
      files=$((files + 1))
    else
      return 1
    fi
  done
}

is_release() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/release-info" ] && [ ! -L "$1/release-info" ] || return 1
  files=0
  count_tree "$1" || return 1
  identified=
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = identifier=com.parlino.desktop ]; then identified=1; fi
  done < "$1/release-info"
  [ -n "$identified" ]
}

verify_identity() {
  is_release "$1" && [ -f "$1/.parlino-seal" ] && [ ! -L "$1/.parlino-seal" ] || return 1
  lines=0
  while IFS= read -r line; do lines=$((lines + 1)); done < "$1/.parlino-seal"
  [ "$files" -eq $((lines + 1)) ] || return 1
  (cd "$1" && sha256sum --check --strict --quiet .parlino-seal)
}

verify_app() {
  verify_identity "$1" || return 1
  seal=$(sha256sum < "$1/.parlino-seal") || return 1
  [ "${seal%% *}" = "$requirement" ] || return 1
  found_version= found_sequence=
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      version=*) found_version=${line#version=} ;;
      release_sequence=*) found_sequence=${line#release_sequence=} ;;
    esac
  done < "$1/release-info"
  [ "$found_sequence" = "$sequence" ] && [ "$found_version" = "$version" ]
}

open_app() {
  [ -f "$1/parlino" ] && [ -x "$1/parlino" ] && setsid -f "$1/parlino" < /dev/null > /dev/null 2>&1
}

if [ "$0" = parlino-verify ]; then
  requirement=$2 version=$3 sequence=$4
  if verify_app "$1"; then exit 0; fi
  exit 1
fi

parent=$1 dest=$2 staged=$3 log=$4 requirement=$5 version=$6 sequence=$7 rolled_back=$8
exec >> "$log" 2>&1

polls=0
while kill -0 "$parent" 2> /dev/null; do
  polls=$((polls + 1))
  if [ "$polls" -gt 600 ]; then
    echo "parent did not exit"
    exit 2
  fi
  sleep 0.2
done

# The failed release's sequence, replaced by rename, so that the updater does not install it
# again; an interrupted swap is not the release's failure.
record_rollback() {
  [ "$1" -ne 3 ] || return 0
  { printf '%s\n' "$sequence" > "$rolled_back.tmp" && mv -f "$rolled_back.tmp" "$rolled_back"; } ||
    echo "could not record the failed release at $rolled_back"
}

recover_on_failure() {
  trap - EXIT HUP INT TERM
  [ "$1" -ne 0 ] || return 0
  if [ -n "$work" ] && [ -d "$original" ]; then
    if [ -e "$dest" ] || [ -L "$dest" ]; then
      if ! mv "$dest" "$work/failed.app"; then
        echo "could not move the failed update; previous app retained at $original"
        exit "$1"
      fi
    fi
    if ! mv "$original" "$dest"; then
      echo "could not restore the previous app; it is retained at $original"
      exit "$1"
    fi
  fi
  record_rollback "$1"
  open_app "$dest" || echo "could not relaunch the previous app at $dest"
  if [ -n "$work" ]; then rm -rf "$work" || true; fi
  exit "$1"
}

# The backup is replaced only when it is a release of the app; an installation the person made
# has no seal.
retain_previous() {
  if [ -e "$backup" ] || [ -L "$backup" ]; then
    if [ -L "$backup" ] || [ ! -d "$backup" ] || ! is_release "$backup"; then return 1; fi
    mv "$backup" "$work/older.app" || return 1
  fi
  if mv "$original" "$backup"; then return 0; fi
  if [ -d "$work/older.app" ] && [ ! -e "$backup" ] && [ ! -L "$backup" ]; then
    mv "$work/older.app" "$backup" || true
  fi
  return 1
}

work= original=
trap 'recover_on_failure $?' EXIT
trap 'exit 3' HUP INT TERM

work=$(mktemp -d "${dest%/*}/.parlino-update.XXXXXX")
next=$work/parlino original=$work/previous.app backup=$dest.previous

{ cp -Rp "$staged" "$next" && verify_app "$next"; } || exit 4
mv "$dest" "$original"
{ mv "$next" "$dest" && verify_app "$dest" && open_app "$dest"; } || exit 7

trap - EXIT HUP INT TERM
if retain_previous; then
  rm -rf "$work"
else
  echo "could not rotate the backup; previous app retained at $original"
fi
)SH";

namespace {

platform::ProcessCommand shell(std::string_view name, std::vector<std::string> arguments, std::string_view tool_path,
                               std::vector<std::string> environment = {}) {
  // With sh -c, the first argument after the script becomes $0 and the following ones $1, $2 and
  // so on.
  platform::ProcessCommand command{"/bin/sh", {"-c", std::string(kSwapScript), std::string(name)}, std::move(environment)};
  for (auto& a : arguments) command.args.push_back(std::move(a));
  // PATH is set here alone: session_variable does not pass it, so the caller's own PATH never
  // decides which tools the script runs.
  command.environment.push_back("PATH=" + std::string(tool_path));
  return command;
}

// Names must match in full, prefixes only at the start: LC_TIME passes by "LC_", while LANGX
// matches neither list.
bool session_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "HOME", "USER", "LOGNAME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS", "LANG", "LANGUAGE", "PULSE_SERVER"};
  static constexpr std::string_view kPrefixes[] = {"XDG_", "LC_", "PARLINO_"};
  return std::ranges::find(kNames, name) != std::end(kNames) ||
         std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

std::vector<std::string> session_environment(const char* const* environment) {
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // An entry without "=" or with an empty name is no usable variable and is dropped.
    if (equals == std::string_view::npos || equals == 0) continue;
    if (session_variable(text.substr(0, equals))) kept.emplace_back(text);
  }
  return kept;
}

platform::ProcessCommand swap_command(const SwapArguments& a, std::string_view tool_path,
                                      std::vector<std::string> session) {
  // The script reads these by position as parent, dest, staged, log, requirement, version,
  // sequence and rolled_back; a changed order must change there too.
  return shell("parlino-update",
               {std::to_string(a.parent), a.destination.string(), a.staged.string(), a.log.string(), a.requirement,
                a.version, std::to_string(a.release_sequence), a.rolled_back.string()},
               tool_path, std::move(session));
}

platform::ProcessCommand verify_command(const std::filesystem::path& release, std::string_view requirement,
                                        std::string_view version, std::uint64_t release_sequence,
                                        std::string_view tool_path) {
  // In this mode the script takes the folder as $1 and requirement, version and sequence as $2 to
  // $4, then exits with 0 or 1 before it reaches the swap's code. No session is passed, as nothing
  // is launched.
  return shell("parlino-verify",
               {release.string(), std::string(requirement), std::string(version), std::to_string(release_sequence)},
               tool_path);
}

}  // namespace parlino::updates::desktop
