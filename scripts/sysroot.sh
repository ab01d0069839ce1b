# The arm64 and armhf libraries that cross builds compile and link against, and that the emulator
# runs the tests with: unpacked into a folder of the build's own (build/sysroot/RELEASE-ARCH)
# from the machine's own Debian release, never installed into the machine's package database.
# So no foreign architecture is added to the machine, and the multiarch -dev packages that clash
# in dpkg (the same manual page with different bytes for two architectures) never meet. Sourced
# after scripts/common.sh.

# quorvel_sysroot_packages: what the cross builds link, the test suite's and the stand-in
# website's libraries included: one sysroot serves the tests and the packages alike. Headers that
# every architecture shares come along, since a compiler with a sysroot looks for headers only
# there.
quorvel_sysroot_packages() {
  echo libc6-dev libstdc++6 libgcc-s1 libcurl4-openssl-dev libidn2-dev libavahi-client-dev \
    rapidjson-dev libgtest-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev
}

# quorvel_sysroot_dir ARCH: where the sysroot for ARCH of this machine's release is kept.
quorvel_sysroot_dir() {
  echo "$PWD/build/sysroot/$(quorvel_release)-$1"
}

# quorvel_sysroot_merged_usr DIR: the merged /usr of every Debian since 12 (/lib a link to
# usr/lib): Debian 13's packages put the dynamic loader and the libraries under usr/ only, while
# programs still name /lib/ld-linux-*.so.
quorvel_sysroot_merged_usr() {
  local top
  for top in bin lib sbin; do
    [ -e "$1/$top" ] || [ ! -d "$1/usr/$top" ] || ln -s "usr/$top" "$1/$top"
  done
}

# quorvel_make_sysroot ARCH: downloads the packages and everything they depend on for
# ARCH, with apt in a state folder of its own, and unpacks them into quorvel_sysroot_dir ARCH,
# with a package database of their own that dpkg-shlibdeps reads (--admindir). Kept for the next
# run while the list of packages is the same.
quorvel_make_sysroot() {
  local arch=$1 release dir state packages=() deb name list
  release=$(quorvel_release)
  dir=$(quorvel_sysroot_dir "$arch")
  read -r -a packages <<<"$(quorvel_sysroot_packages)"
  local stamp="$release $arch ${packages[*]}"
  if [ -f "$dir.done" ] && [ "$(cat "$dir.done")" = "$stamp" ]; then
    quorvel_sysroot_merged_usr "$dir"
    return 0
  fi
  echo "Unpacking the $arch libraries of Debian $release into $dir"
  rm -rf "$dir" "$dir.apt" "$dir.done"
  state=$dir.apt
  mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/etc/apt.conf.d" \
    "$state/etc/preferences.d" "$state/etc/sources.list.d" "$dir/var/lib/dpkg/info"
  : >"$state/status"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg suite
  for suite in "$release" "$release-updates" "$release-security"; do
    echo "deb [arch=$arch signed-by=$keyring] $(quorvel_apt_source "$suite") $suite main"
  done >"$state/etc/sources.list"
  local apt=(apt-get -q -o Dir::State="$state" -o Dir::State::Lists="$state/lists"
             -o Dir::State::status="$state/status" -o Dir::Cache="$state"
             -o Dir::Cache::archives="$state/archives" -o Dir::Etc="$state/etc"
             -o Dir::Etc::SourceList="$state/etc/sources.list"
             -o Dir::Etc::SourceParts="$state/etc/sources.list.d"
             -o Dir::Etc::Parts="$state/etc/apt.conf.d"
             -o Dir::Etc::PreferencesParts="$state/etc/preferences.d"
             -o APT::Architecture="$arch" -o APT::Architectures="$arch"
             -o APT::Install-Recommends=false -o APT::Sandbox::User=root
             -o Debug::NoLocking=true)
  "${apt[@]}" update >"$state/update.log" 2>&1 || { cat "$state/update.log" >&2; return 1; }
  "${apt[@]}" install -y --download-only "${packages[@]}" </dev/null >"$state/install.log" 2>&1 ||
    { cat "$state/install.log" >&2; return 1; }
  for deb in "$state"/archives/*.deb; do
    dpkg-deb -x "$deb" "$dir"
    # One instance of each package: dpkg names its files after the package alone.
    name=$(dpkg-deb -f "$deb" Package)
    # The file list names the files where they are now, so that dpkg-query --search, which
    # dpkg-shlibdeps asks for a library's package, finds them at their path in the sysroot.
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' |
      sed "s|^|$dir|" >"$dir/var/lib/dpkg/info/$name.list"
    list=$(mktemp -d)
    dpkg-deb -e "$deb" "$list"
    for control in symbols shlibs; do
      [ -f "$list/$control" ] && cp "$list/$control" "$dir/var/lib/dpkg/info/$name.$control"
    done
    rm -rf "$list"
    { dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; echo; } >>"$dir/var/lib/dpkg/status"
  done
  quorvel_sysroot_merged_usr "$dir"
  # Links that name an absolute path mean the sysroot's own file, not the machine's.
  find "$dir" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfn "$dir$(readlink "$link")" "$link"
  done
  rm -rf "$state/archives"
  echo "$stamp" >"$dir.done"
}
