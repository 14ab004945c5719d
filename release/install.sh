#!/usr/bin/env bash
# Installs brisvane-companion for the user who runs it; no root needed.
#
#   ./install.sh              install, or upgrade an installed copy in place
#   ./install.sh --uninstall  remove the program and its service; keep the
#                             configuration and the games
#
# The program goes to ~/.local/share/brisvane-companion/bin with the unpacker
# it starts for each archive and the library the unpacker carries (ISA-L),
# both of which it finds beside itself, and a link in ~/.local/bin. Both live
# in the home folder, which SteamOS updates keep.
# Started in a terminal with no configuration yet, it asks for the server
# address and a pairing code, then pairs and sets up the background service.
set -uo pipefail

name=brisvane-companion
unpacker_name=$name-unpack
unit=$name.service

say() { printf '%s\n' "$*"; }
fail() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}
usage() {
  say "usage: ./install.sh [--uninstall]"
  say "  Installs $name for you (not as root), or upgrades your installed copy."
  say "  --uninstall  removes the program and its service; keeps the configuration and the games"
}

uninstall=no
for argument in "$@"; do
  case $argument in
    --uninstall) uninstall=yes ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# A service run by root would install games into root's home and drive a Steam
# nobody plays on; SteamOS also drops what root adds under /etc at updates.
if [ "$(id -u)" -eq 0 ]; then
  fail "run this as the user who plays, not as root or with sudo: it installs into that user's home folder"
fi
[ -n "${HOME:-}" ] || fail "\$HOME is not set"

# With CDPATH set, `cd` to a relative folder may go elsewhere and print where.
unset CDPATH
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" >/dev/null && pwd) || fail "cannot find the folder of install.sh"
share=$HOME/.local/share/$name
bin_dir=$share/bin
installed=$bin_dir/$name
installed_unpacker=$bin_dir/$unpacker_name
link_dir=$HOME/.local/bin
link=$link_dir/$name
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
config=$config_home/$name/config.json
unit_file=$config_home/systemd/user/$unit

have_systemctl() { command -v systemctl >/dev/null 2>&1; }
service_running() { have_systemctl && systemctl --user is-active --quiet "$unit"; }

# The install root that config.json names, for display only (escapes are left
# as written); the default when none is set.
games_folder() {
  local root=""
  [ -f "$config" ] && root=$(sed -n 's/^ *"installRoot": *"\(.*\)",\{0,1\} *$/\1/p' "$config")
  printf '%s\n' "${root:-$HOME/Games/Brisvane}"
}

uninstall_program() {
  if [ -e "$unit_file" ] && have_systemctl; then
    output=$(systemctl --user disable --now "$unit" 2>&1) ||
      fail "could not stop and disable the service: $output"
    say "Stopped and disabled the service $unit"
  fi
  if [ -e "$unit_file" ]; then
    rm -f "$unit_file" || fail "could not remove $unit_file"
    say "Removed $unit_file"
    if have_systemctl; then
      output=$(systemctl --user daemon-reload 2>&1) ||
        fail "could not reload the user's services: $output"
    fi
  fi
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$installed" ]; then
    rm -f "$link" || fail "could not remove $link"
    say "Removed the link $link"
  elif [ -e "$link" ] || [ -L "$link" ]; then
    say "Left $link alone: install.sh did not make it"
  fi
  if [ -e "$installed" ] || [ -e "$share/install.sh" ]; then
    rm -f "$installed" "$installed_unpacker" "$share/install.sh" "$bin_dir"/lib*.so.* ||
      fail "could not remove the program from $share"
    rmdir "$bin_dir" "$share" 2>/dev/null
    say "Removed the program from $share"
  fi
  [ -e "$config" ] && say "Kept your configuration in $(dirname "$config")"
  [ -d "$(games_folder)" ] && say "Kept your games in $(games_folder), and their Steam shortcuts"
  say "Steam's remote debugging stays on; to switch it off, delete .cef-enable-remote-debugging in Steam's folder (~/.steam/steam) and restart Steam."
}

install_program() {
  local program=$here/$name unpacker=$here/$unpacker_name version output old="" was_running=no
  [ -f "$program" ] || fail "no $name beside install.sh in $here; unpack the whole release first"
  [ -f "$unpacker" ] || fail "no $unpacker_name beside install.sh in $here; unpack the whole release first"
  version=$("$program" version 2>&1) || fail "the program does not start on this system: $version"
  # Without arguments the unpacker only prints its usage (status 2); a
  # library the system lacks stops it before that.
  output=$("$unpacker" 2>&1 </dev/null)
  [ $? -eq 2 ] || fail "the unpacker does not start on this system: $output"

  if [ -e "$installed" ]; then
    old=$("$installed" version 2>/dev/null) || old="an unknown version"
    service_running && was_running=yes
  fi

  mkdir -p "$bin_dir" || fail "could not make $bin_dir"
  # A rename replaces each file even while the service runs the program; the
  # libraries come first and the program last, so that nothing new starts
  # without what it needs.
  for library in "$here"/lib*.so.*; do
    [ -f "$library" ] || continue
    local base
    base=$(basename "$library")
    cp "$library" "$bin_dir/.$base.new" && chmod 0644 "$bin_dir/.$base.new" &&
      mv -f "$bin_dir/.$base.new" "$bin_dir/$base" || fail "could not copy $base to $bin_dir"
  done
  cp "$unpacker" "$bin_dir/.$unpacker_name.new" && chmod 0755 "$bin_dir/.$unpacker_name.new" &&
    mv -f "$bin_dir/.$unpacker_name.new" "$installed_unpacker" ||
    fail "could not copy the unpacker to $installed_unpacker"
  cp "$program" "$bin_dir/.$name.new" && chmod 0755 "$bin_dir/.$name.new" &&
    mv -f "$bin_dir/.$name.new" "$installed" || fail "could not copy the program to $installed"
  if [ -n "$old" ]; then
    say "Upgraded $installed from $old to $version"
  else
    say "Installed $name $version in $bin_dir"
  fi
  if [ "$here" != "$share" ]; then
    cp "$here/install.sh" "$share/install.sh" && chmod 0755 "$share/install.sh" ||
      fail "could not copy install.sh to $share"
  fi

  mkdir -p "$link_dir" && ln -sfn "$installed" "$link" || fail "could not make the link $link"
  say "Linked $link to it"
  case ":${PATH:-}:" in
    *":$link_dir:"*) ;;
    *) say "Note: $link_dir is not on your PATH, so type $link in full, or add the folder to PATH (for example: echo 'export PATH=\"\$HOME/.local/bin:\$PATH\"' >> ~/.bashrc)" ;;
  esac

  if [ "$was_running" = yes ]; then
    output=$(systemctl --user restart "$unit" 2>&1) || fail "could not restart the service: $output"
    say "Restarted the service, which now runs $version"
  fi

  if [ -e "$config" ]; then
    say "Already paired: the configuration is in $config"
    [ -e "$unit_file" ] || say "To run it in the background: $link setup"
  elif [ -t 0 ]; then
    pair_and_set_up
  else
    say "Not paired yet. Next: $link pair <server> <code>, then $link setup"
  fi
  say "Check it with: $link status"
  say "To uninstall: $share/install.sh --uninstall"
}

pair_and_set_up() {
  local server code
  say "Pair this device with your Brisvane server (make a pairing code for it in Brisvane first)."
  printf 'Server address (for example https://games.example.com): '
  read -r server || server=""
  printf 'Pairing code: '
  read -r code || code=""
  if [ -z "$server" ] || [ -z "$code" ]; then
    say "Not paired. Later: $link pair <server> <code>, then $link setup"
    return
  fi
  "$installed" pair "$server" "$code" ||
    fail "pairing failed (see above); try again with: $link pair <server> <code>, then $link setup"
  "$installed" setup || fail "setup failed (see above); once fixed, run: $link setup"
}

if [ "$uninstall" = yes ]; then
  uninstall_program
else
  install_program
fi
