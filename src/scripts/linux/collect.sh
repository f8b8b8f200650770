#!/usr/bin/env bash
# Kavet full Linux collection: reads system files, runs inventory commands, looks for
# application servers and cloud instance metadata, and packs everything into one
# gzip-compressed tar archive. Every tool except bash, coreutils, tar/gzip and curl may be
# missing; that only leaves the matching output empty or with a non-zero exit code.

TIMEOUT_SINGLE_CMD_SEC=60
TIMEOUT_SINGLE_HTTP_REQUEST_SEC=1
AWS_IMDSV2_TOKEN_TTL_SECONDS=21600
CURL_ARGS=(--silent --max-time "$TIMEOUT_SINGLE_HTTP_REQUEST_SEC")
CURL_CODE_PREFIX="CODE:"
SCRIPT_GIT_HASH="SCRIPT_GIT_HASH_PLACEHOLDER"

# Instance metadata services: the two public clouds answer at the link-local address, the
# maker cloud at its internal host name.
AWS_METADATA_URL="http://169.254.169.254"
AZURE_METADATA_URL="http://169.254.169.254"
HVX_METADATA_URL="http://metadata.velmora.internal"

SCRIPT_PATH="${BASH_SOURCE[0]}"

# Privilege step: re-run through sudo when it may run us without a password.
if [[ $EUID -ne 0 && -z "${SUDO_COMMAND:-}" ]]; then
  if sudo -n bash "$SCRIPT_PATH" --preflight >/dev/null 2>&1 </dev/null; then
    sudo -n bash "$SCRIPT_PATH" "$@"
    exit $?
  fi
fi

PREFLIGHT=0
DEPRECATED_USER=0
FORCE_IMDSV1=0
LOW_PRIORITY=0
STATS=0
STATS_TO_FILE=0
SKIP_PRINT_FILE_LOCATION=0
OUTPUT=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --preflight) PREFLIGHT=1 ;;
    --user) DEPRECATED_USER=1 ;;
    --force-imdsv1) FORCE_IMDSV1=1 ;;
    --low-priority) LOW_PRIORITY=1 ;;
    --stats) STATS=1 ;;
    --stats-to-file) STATS_TO_FILE=1 ;;
    --skip-print-file-location) SKIP_PRINT_FILE_LOCATION=1 ;;
    --output)
      OUTPUT="${2:-}"
      [[ $# -gt 1 ]] && shift
      ;;
    *) echo "Unknown parameter: $1" ;;
  esac
  shift
done

if [[ $PREFLIGHT -eq 1 ]]; then
  exit 0
fi
if [[ $DEPRECATED_USER -eq 1 ]]; then
  echo "--user flag is deprecated, root is no longer strictly required." >&2
fi
if [[ $EUID -ne 0 ]]; then
  echo "This script is run with non-root user, it might fail or collect partial data." >&2
fi
shopt -s nullglob

# The login shell runs the dumps and commands; fall back to sh when it is not set.
RUN_SHELL="${SHELL:-/bin/sh}"
if [[ -z "$OUTPUT" ]]; then
  OUTPUT="kavet-collect-$(hostname)-$(date +%Y-%m-%d-%H-%M).tar"
fi

TMP_DIR="$(mktemp -d)" || {
  echo "Couldn't create a scratch folder" >&2
  exit 1
}
# The scratch folder goes whatever way the script ends.
trap 'rm -rf "$TMP_DIR"' EXIT
trap 'exit 1' HUP INT TERM
LOG="$TMP_DIR/collect.log"
: >"$LOG"

log() {
  printf '%s\n' "$*" >>"$LOG"
}

print_stats() {
  local stage="$1" stat cpu mem ticks line
  [[ $STATS -eq 1 || $STATS_TO_FILE -eq 1 ]] || return 0
  # The process name may hold blanks and brackets; make it one word before splitting.
  stat="$(sed 's/(.*)/(bash)/' "/proc/$$/stat" 2>/dev/null)"
  read -r -a fields <<<"$stat"
  ticks="$(getconf CLK_TCK 2>/dev/null)"
  [[ "$ticks" =~ ^[0-9]+$ && "$ticks" -gt 0 ]] || ticks=100
  cpu=$(((${fields[15]:-0} + ${fields[16]:-0}) / ticks))
  mem="$(awk '/^VmPeak:/ {print $2}' "/proc/$$/status" 2>/dev/null)"
  line="ScriptStats: $(date '+%Y-%m-%d %H:%M:%S'),$stage,$cpu,${mem:-0}"
  if [[ $STATS -eq 1 ]]; then
    printf '%s\n' "$line"
  else
    local dir
    dir="$(dirname -- "$OUTPUT")"
    mkdir -p -- "$dir" 2>/dev/null
    printf '%s\n' "$line" >>"$dir/script-stats.log"
  fi
}

# dump_path TARGET PATH [TAIL]: copies one file (through the pipeline tail, when given) to
# TARGET followed by the file's absolute path. The path reaches the shell through the
# environment, so no file name can change the command.
dump_path() {
  local target="$1" file="$2" tail="${3:-}" abs dest
  if [[ ! -e "$file" && ! -L "$file" ]]; then
    log "file: $file, not found"
    return 0
  fi
  if [[ ! -f "$file" ]]; then
    log "$file, is not a file"
    return 0
  fi
  abs="$file"
  [[ "$abs" == /* ]] || abs="$PWD/$abs"
  dest="$target$abs"
  mkdir -p -- "$(dirname -- "$dest")"
  KAVET_DUMP_FILE="$file" "$RUN_SHELL" -c "cat \"\$KAVET_DUMP_FILE\" $tail" >"$dest" </dev/null
}

# dump_pattern TARGET PATTERN [TAIL]: dump_path for every file the pattern matches.
dump_pattern() {
  local target="$1" pattern="$2" tail="${3:-}" file found=0
  # shellcheck disable=SC2086 # the pattern is meant to expand
  for file in $pattern; do
    if [[ -e "$file" || -L "$file" ]]; then
      found=1
      dump_path "$target" "$file" "$tail"
    fi
  done
  if [[ $found -eq 0 ]]; then
    log "file: $pattern, not found"
  fi
}

APACHE_CONF_PATTERNS=()
for dir in /etc/apache2 /etc/httpd /usr/local/apache2 /usr/local/httpd /opt/apache2 /opt/httpd; do
  APACHE_CONF_PATTERNS+=("$dir/*.conf" "$dir/*/*.conf" "$dir/*.load" "$dir/*/*.load")
done

# The Apache configuration files that exist right now.
apache_conf_files() {
  local pattern file
  for pattern in "${APACHE_CONF_PATTERNS[@]}"; do
    # shellcheck disable=SC2086
    for file in $pattern; do
      [[ -e "$file" ]] && printf '%s\0' "$file"
    done
  done
}

APACHE_CONF_FILES=()
while IFS= read -r -d '' f; do
  APACHE_CONF_FILES+=("$f")
done < <(apache_conf_files)

if [[ $LOW_PRIORITY -eq 1 ]]; then
  nice_value="$(ps -o ni= -p $$ 2>/dev/null)"
  nice_value="${nice_value//[[:space:]]/}"
  [[ "$nice_value" =~ ^-?[0-9]+$ ]] || nice_value=0
  renice -n $((nice_value + 5)) -p $$ >"$TMP_DIR/renice" 2>"$TMP_DIR/renice.stderr"
  echo $? >"$TMP_DIR/renice.exitcode"
fi

file_dumps() {
  local target="$TMP_DIR/files" pattern
  local no_comments_no_options="| grep '^[^#]' | awk '{\$4=\"removed\"; print}'"
  for pattern in /etc/issue /etc/os-release /etc/centos-release /etc/redhat-release /etc/debian_version \
    /etc/hostname /etc/HOSTNAME /proc/sys/kernel/hostname \
    /proc/cpuinfo /proc/meminfo \
    /sys/class/dmi/id/bios_date /sys/class/dmi/id/bios_version /sys/class/dmi/id/bios_vendor \
    /sys/class/dmi/id/sys_vendor /sys/class/dmi/id/product_serial \
    /etc/hosts /etc/machine-id /var/lib/dbus/machine-id; do
    dump_pattern "$target" "$pattern"
  done
  dump_pattern "$target" /etc/fstab "$no_comments_no_options"
  dump_pattern "$target" /proc/self/mounts "$no_comments_no_options"
  for pattern in /etc/exports \
    /opt/IBM/WebSphere/AppServer/properties/version/installed.xml \
    /opt/IBM/WebSphere/AppServer/properties/version/WAS.product \
    '/sys/devices/system/node/node*/cpumap'; do
    dump_pattern "$target" "$pattern"
  done
  dump_path "$target" "/boot/config-$(uname -r)"
  local file
  for file in "${APACHE_CONF_FILES[@]}"; do
    dump_path "$target" "$file"
  done
}

# run_command DIR ENTRY: ENTRY is a command line, optionally preceded by "@outfile NAME"
# and by "--", which ends the prefix. Without "@outfile" the output name is the first word.
run_command() {
  local dir="$1" cmd="$2" name=""
  if [[ "$cmd" == "@outfile "* ]]; then
    cmd="${cmd#@outfile }"
    name="${cmd%% *}"
    cmd="${cmd#"$name"}"
    cmd="${cmd# }"
  fi
  if [[ "$cmd" == "-- "* ]]; then
    cmd="${cmd#-- }"
  fi
  if [[ -z "$name" ]]; then
    name="${cmd%% *}"
  fi
  log "- cmd: $cmd -"
  local out="$dir/$name" rc
  { time timeout -k 10s "$TIMEOUT_SINGLE_CMD_SEC" "$RUN_SHELL" -c "$cmd" \
    >"$out" 2>"$out.stderr" </dev/null; } 2>>"$LOG"
  rc=$?
  echo "$rc" >"$out.exitcode"
  cat "$out.stderr" >>"$LOG"
}

commands() {
  local dir="$TMP_DIR/commands" entry
  mkdir -p "$dir"
  local entries=(
    "netstat -tuanp"
    "ss -tuanp"
    "ps -o pid,user,%mem,uid,ppid,comm,args -e"
    "dpkg -l"
    "sestatus"
    "lsmod"
    "lscpu"
    "systemctl"
    "lsof /dev/ /"
    "ip addr"
    "lsblk -o NAME,SIZE,TYPE,LABEL,UUID,MOUNTPOINT,TRAN,SUBSYSTEMS -b -P"
    "@outfile lsblk-fallback lsblk -o NAME,SIZE,TYPE,LABEL,UUID,MOUNTPOINT -b -P"
    "@outfile uname.m uname -m"
    "df -T -B 1024"
    "zpool get -Hp -o name,value size,free"
    "btrfs filesystem show --raw"
    "@outfile apache2 apache2 -V"
    "@outfile httpd httpd -V"
    "@outfile php php -i"
    "@outfile php.modules php -m"
    "@outfile rpm.delimited rpm -qa --qf '%{VENDOR}|%{NAME}|%{VERSION}|%{DIRNAMES}|%{INSTALLTIME}|%{SOURCERPM}|\n'"
    "@outfile lib.modules.kernel find /lib/modules/\$(uname -r)/kernel"
  )
  for entry in "${entries[@]}"; do
    run_command "$dir" "$entry"
  done
}

nics_information() {
  "$RUN_SHELL" -c 'find /sys/class/net/* -type l -ls' >"$TMP_DIR/nics_symlinks" </dev/null
  "$RUN_SHELL" -c 'grep "" /sys/class/net/*/operstate' >"$TMP_DIR/nics_operstate" </dev/null
}

PS_LISTING_COLUMNS="pid,user,%mem,uid,comm,args"

# value_after LINE KEY: the text after KEY in LINE up to the next blank.
value_after() {
  local rest
  [[ "$1" == *"$2"* ]] || return 0
  rest="${1#*"$2"}"
  printf '%s' "${rest%% *}"
}

# Copies src to dest when src exists; a missing source leaves no file.
copy_if_present() {
  [[ -f "$1" ]] || return 0
  mkdir -p -- "$(dirname -- "$2")"
  cat -- "$1" >"$2"
}

# zip_entry ZIP NAME: one entry of a zip archive (a jar) on standard output, at most 64 KiB,
# read with od, tail, head and gzip only (no Java, no unzip): a stored entry is copied, a
# deflated one is inflated behind a gzip header (gzip writes the content before it finds that
# the gzip trailer is missing).
zip_entry() {
  local zip="$1" name="$2" offset header method size start
  offset="$(grep -obaF -m1 -- "$name" "$zip" 2>/dev/null | head -n 1 | cut -d: -f1)"
  [[ "$offset" =~ ^[0-9]+$ && "$offset" -ge 30 ]] || return 1
  header=$((offset - 30))
  local h=()
  read -r -a h <<<"$(od -An -tu1 -v -j "$header" -N 30 -- "$zip" | tr '\n' ' ')"
  # The name must be that of a local file header.
  [[ ${#h[@]} -eq 30 && ${h[0]} -eq 80 && ${h[1]} -eq 75 && ${h[2]} -eq 3 && ${h[3]} -eq 4 ]] ||
    return 1
  [[ $((h[26] + h[27] * 256)) -eq ${#name} ]] || return 1
  method=$((h[8] + h[9] * 256))
  size=$((h[18] + h[19] * 256 + h[20] * 65536 + h[21] * 16777216))
  start=$((offset + ${#name} + h[28] + h[29] * 256))
  case "$method" in
    0) tail -c +"$((start + 1))" -- "$zip" | head -c "$((size < 65536 ? size : 65536))" ;;
    8)
      { printf '\037\213\010\000\000\000\000\000\000\003'; tail -c +"$((start + 1))" -- "$zip" | head -c 65536; } |
        gzip -dc 2>/dev/null | head -c 65536
      ;;
    *) return 1 ;;
  esac
}

# tomcat_packaged_version HOME DIR: where a distribution's package has no RELEASE-NOTES below the
# home, the package's own release notes (gzipped or not, below /usr/share/doc/tomcat*/) become
# DIR/RELEASE-NOTES; without them the version file of the home's lib/catalina.jar becomes
# DIR/ServerInfo.properties.
tomcat_packaged_version() {
  local home="$1" dir="$2" name notes
  name="$(basename -- "$home")"
  # A packaged home is named after its package (tomcat10); any other home takes any package.
  [[ "$name" == tomcat* ]] || name="tomcat"
  for notes in /usr/share/doc/"$name"/RELEASE-NOTES /usr/share/doc/"$name"/RELEASE-NOTES.gz \
    /usr/share/doc/"$name"*/RELEASE-NOTES /usr/share/doc/"$name"*/RELEASE-NOTES.gz; do
    [[ -f "$notes" ]] || continue
    if [[ "$notes" == *.gz ]]; then
      gzip -dc -- "$notes" >"$dir/RELEASE-NOTES" 2>/dev/null
    else
      cat -- "$notes" >"$dir/RELEASE-NOTES"
    fi
    [[ -s "$dir/RELEASE-NOTES" ]] && return 0
    rm -f -- "$dir/RELEASE-NOTES"
  done
  if [[ -f "$home/lib/catalina.jar" ]]; then
    zip_entry "$home/lib/catalina.jar" org/apache/catalina/util/ServerInfo.properties \
      >"$dir/ServerInfo.properties"
    [[ -s "$dir/ServerInfo.properties" ]] || rm -f -- "$dir/ServerInfo.properties"
  fi
}

# The appBase values of the Host elements of a server.xml, comments removed, distinct.
tomcat_app_bases() {
  tr '\n' ' ' <"$1" | awk '{
      out = ""; s = $0
      while ((i = index(s, "<!--")) > 0) {
        out = out substr(s, 1, i - 1); s = substr(s, i + 4)
        j = index(s, "-->")
        if (j == 0) { s = ""; break }
        s = substr(s, j + 3)
      }
      print out s
    }' | grep -o '<Host[[:space:]][^>]*>' |
    grep -oE "appBase[[:space:]]*=[[:space:]]*(\"[^\"]*\"|'[^']*')" |
    sed -E "s/^appBase[[:space:]]*=[[:space:]]*[\"']//; s/[\"']\$//" | sort -u
}

tomcat_information() {
  local root="$TMP_DIR/tomcat" n=0 line pid
  mkdir -p "$root"
  while IFS= read -r line; do
    n=$((n + 1))
    local dir="$root/$n"
    mkdir -p "$dir"
    read -r pid _ <<<"$line"
    ps -o "$PS_LISTING_COLUMNS" -p "$pid" >"$dir/ps"
    local home base
    home="$(value_after "$line" "catalina.home=")"
    base="$(value_after "$line" "catalina.base=")"
    [[ -n "$base" ]] || base="$home"
    copy_if_present "$base/conf/server.xml" "$dir/conf/server.xml"
    copy_if_present "$home/RELEASE-NOTES" "$dir/RELEASE-NOTES"
    copy_if_present "$base/RELEASE-NOTES" "$dir/RELEASE-NOTES"
    [[ -f "$dir/RELEASE-NOTES" || -z "$home" ]] || tomcat_packaged_version "$home" "$dir"
    if [[ -f "$dir/conf/server.xml" ]]; then
      local app_base app_dir
      : >"$dir/applications_list"
      while IFS= read -r app_base; do
        [[ -n "$app_base" ]] || continue
        if [[ "$app_base" == /* ]]; then app_dir="$app_base"; else app_dir="$base/$app_base"; fi
        [[ -d "$app_dir" ]] || continue
        find -L "$app_dir" -mindepth 1 -maxdepth 1 \( -type d -o -name '*.war' \) -print0 |
          sort -z | while IFS= read -r -d '' entry; do
          readlink -f -- "$entry"
        done >>"$dir/applications_list"
      done < <(tomcat_app_bases "$dir/conf/server.xml")
    fi
    copy_if_present "$base/bin/setenv.sh" "$dir/setenv.sh"
    if [[ -n "$base" && -d "$base" ]]; then
      find -L "$base" -type f -name web.xml >"$dir/web_xmls.txt"
      local k=0 web_xml
      while IFS= read -r web_xml; do
        k=$((k + 1))
        copy_if_present "$web_xml" "$dir/web_xmls/$k"
      done <"$dir/web_xmls.txt"
    fi
  done < <(ps -o "$PS_LISTING_COLUMNS" -e | grep -i catalina | grep -v grep)
  tar cf "$TMP_DIR/tomcat.tar" -C "$TMP_DIR" tomcat && rm -rf "$root"
}

jboss_information() {
  local root="$TMP_DIR/jboss" n=0 line pid
  while IFS= read -r line; do
    n=$((n + 1))
    local dir="$root/$n"
    mkdir -p "$dir"
    read -r pid _ <<<"$line"
    ps -o "$PS_LISTING_COLUMNS" --no-headers -p "$pid" >"$dir/jboss-ps"
    local base config
    base="$(value_after "$line" "jboss.server.base.dir=")"
    config="$(value_after "$line" "-c ")"
    if [[ -z "$config" && "${line,,}" == *standalone* ]]; then
      config="standalone.xml"
    fi
    if [[ -n "$config" ]]; then
      copy_if_present "$base/configuration/$config" "$dir/jboss-config.xml"
    fi
    local proc="/proc/$pid"
    tr '\0' '\n' <"$proc/environ" >"$dir/jboss-env"
    ls -l "$proc/fd" >"$dir/jboss-fd"
    cat "$proc/limits" >"$dir/jboss-limits"
    cat "$proc/status" >"$dir/jboss-status"
    cat "$proc/cmdline" >"$dir/jboss-cmdline"
  done < <(ps -o "$PS_LISTING_COLUMNS" -e | grep -i jboss.home.dir | grep java | grep -v grep)
}

# websphere_installations FOLDER VERSION_FILE PATTERN...: one numbered folder per existing
# installation, holding its path and its version file.
websphere_installations() {
  local root="$1" version_glob="$2" n=0 pattern dir file
  shift 2
  mkdir -p "$root"
  for pattern in "$@"; do
    # shellcheck disable=SC2086
    for dir in $pattern; do
      [[ -d "$dir" ]] || continue
      mkdir -p "$root/$n"
      printf '%s\n' "$dir" >"$root/$n/installation-path"
      # shellcheck disable=SC2086
      for file in "$dir"/$version_glob; do
        # A pattern that matched nothing stays literal: leave the version file out then.
        [[ -f "$file" ]] || continue
        cat -- "$file" >"$root/$n/version"
      done
      n=$((n + 1))
    done
  done
}

websphere_information() {
  local liberty=(
    /opt/ol/wlp /usr/ol/wlp /etc/ol/wlp /opt/ibm/wlp /opt/IBM/wlp /usr/ibm/wlp /usr/IBM/wlp
    /etc/ibm/wlp /etc/IBM/wlp /opt/ibm/WebSphere/Liberty /opt/IBM/WebSphere/Liberty
    /usr/ibm/WebSphere/Liberty /usr/IBM/WebSphere/Liberty /etc/ibm/WebSphere/Liberty
    /etc/IBM/WebSphere/Liberty
    '/opt/*/ol/wlp' '/usr/*/ol/wlp' '/etc/*/ol/wlp' '/opt/*/ibm/wlp' '/opt/*/IBM/wlp'
    '/usr/*/ibm/wlp' '/usr/*/IBM/wlp' '/etc/*/ibm/wlp' '/etc/*/IBM/wlp'
    '/opt/*/ibm/WebSphere/Liberty' '/opt/*/IBM/WebSphere/Liberty' '/usr/*/ibm/WebSphere/Liberty'
    '/usr/*/IBM/WebSphere/Liberty' '/etc/*/ibm/WebSphere/Liberty' '/etc/*/IBM/WebSphere/Liberty'
  )
  websphere_installations "$TMP_DIR/websphere/liberty" 'lib/versions/*.properties' "${liberty[@]}"
  websphere_installations "$TMP_DIR/websphere/traditional" 'properties/version/WAS.product' \
    /opt/ibm/WebSphere/AppServer /opt/IBM/WebSphere/AppServer \
    /usr/ibm/WebSphere/AppServer /usr/IBM/WebSphere/AppServer \
    '/opt/*/ibm/WebSphere/AppServer' '/opt/*/IBM/WebSphere/AppServer' \
    '/usr/*/ibm/WebSphere/AppServer' '/usr/*/IBM/WebSphere/AppServer'
}

# The document roots named in the Apache configuration: directive lines in any case and
# with any indentation; commented lines do not count.
document_roots() {
  local file
  for file in "$@"; do
    [[ -f "$file" ]] || continue
    awk 'tolower($1) == "documentroot" && NF >= 2 { print $2 }' "$file"
  done
}

wordpress_information() {
  local target="$TMP_DIR/wordpress" root
  local files=()
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(apache_conf_files)
  while IFS= read -r root; do
    [[ -n "$root" ]] || continue
    dump_path "$target" "$root/wp-includes/version.php"
    local abs="$root"
    [[ "$abs" == /* ]] || abs="$PWD/$abs"
    if [[ -d "$target$abs" ]]; then
      ls -- "$root/wp-content/plugins/" >"$target$abs/plugin-list"
    fi
  done < <(document_roots "${files[@]}")
}

common_metadata() {
  hostname >"$TMP_DIR/machinename"
  date -u '+%Y-%m-%dT%H:%M:%S.000Z' >"$TMP_DIR/timestamp"
  echo "Linux" >"$TMP_DIR/ostype"
  echo "$SCRIPT_GIT_HASH" >"$TMP_DIR/version"
  echo "full" >"$TMP_DIR/collection_mode"
  printf '%s' "$(whoami)" >"$TMP_DIR/whoami"
  # Whether the guest has SELinux at all: without it the kernel offers no selinuxfs.
  if [[ -d /sys/fs/selinux ]] || awk '$3 == "selinuxfs" { found = 1 } END { exit !found }' \
    /proc/self/mounts 2>/dev/null; then
    echo "present" >"$TMP_DIR/selinuxfs"
  else
    echo "absent" >"$TMP_DIR/selinuxfs"
  fi
}

# metadata_request CURL_ARGUMENT...: one metadata request with the request time limit. Sets
# HTTP_BODY and HTTP_CODE; succeeds only on status 200.
metadata_request() {
  local out
  out="$(curl "${CURL_ARGS[@]}" -w "${CURL_CODE_PREFIX}%{http_code}" "$@" </dev/null)"
  HTTP_CODE="${out##*"$CURL_CODE_PREFIX"}"
  HTTP_BODY="${out%"$CURL_CODE_PREFIX"*}"
  log "HTTP code: $HTTP_CODE"
  [[ "$HTTP_CODE" == "200" ]]
}

AWS_METADATA_CATEGORIES=(instance-id)

aws_metadata() {
  local token="" version="" document=""
  if metadata_request -X PUT -H "X-aws-ec2-metadata-token-ttl-seconds: $AWS_IMDSV2_TOKEN_TTL_SECONDS" \
    "$AWS_METADATA_URL/latest/api/token" && [[ -n "$HTTP_BODY" ]]; then
    token="$HTTP_BODY"
    # The token goes into a request header; refuse anything that could change the request.
    if [[ ! "$token" =~ ^[A-Za-z0-9_.=-]+$ ]]; then
      log "Error: the IMDSv2 token holds characters other than letters, digits, '_', '.', '=' and '-'"
      return 1
    fi
    if metadata_request -H "X-aws-ec2-metadata-token: $token" \
      "$AWS_METADATA_URL/latest/dynamic/instance-identity/document"; then
      version=2
      document="$HTTP_BODY"
      log "- IMDSv2 is available -"
    fi
  fi
  if [[ -z "$version" ]]; then
    if metadata_request "$AWS_METADATA_URL/latest/dynamic/instance-identity/document"; then
      version=1
      document="$HTTP_BODY"
      log "- IMDSv1 is available -"
    else
      return 0
    fi
  fi
  local header=()
  if [[ "$version" == 2 ]]; then
    header=(-H "X-aws-ec2-metadata-token: $token")
  fi
  if [[ $FORCE_IMDSV1 -eq 1 ]]; then
    log "- forcing IMDSv1 -"
    header=()
  fi
  local dir="$TMP_DIR/aws" category
  mkdir -p "$dir"
  printf '%s\n' "$document" >"$dir/instance_identity_document.json"
  for category in "${AWS_METADATA_CATEGORIES[@]}"; do
    log "- aws metadata: $category -"
    curl "${CURL_ARGS[@]}" "${header[@]}" "$AWS_METADATA_URL/latest/meta-data/$category" \
      >"$dir/$category" </dev/null
    echo $? >"$dir/$category.exitcode"
  done
}

azure_metadata() {
  local url="$AZURE_METADATA_URL/metadata/instance/compute/vmId?api-version=2017-04-02&format=text"
  metadata_request -H "Metadata:true" "$url" || return 0
  mkdir -p "$TMP_DIR/azure"
  curl --silent -H "Metadata:true" "$url" >"$TMP_DIR/azure/vm_id" </dev/null
}

HVX_METADATA_KEYS=(name id)

hvx_metadata() {
  local url="$HVX_METADATA_URL/velmoraMetadata/v1/instance/" key
  metadata_request -H "Metadata-Vendor: Velmora" "$url" || return 0
  mkdir -p "$TMP_DIR/hvx"
  for key in "${HVX_METADATA_KEYS[@]}"; do
    log "- Halvex metadata: $key -"
    curl "${CURL_ARGS[@]}" -H "Metadata-Vendor: Velmora" "$url$key" >"$TMP_DIR/hvx/$key" </dev/null
    echo $? >"$TMP_DIR/hvx/$key.exitcode"
  done
}

pack_data() {
  local out="$OUTPUT" err rc
  mkdir -p -- "$(dirname -- "$out")" 2>>"$LOG"
  # tar reads collect.log, so its own messages are added only once it is done.
  err="$(tar czf "$out" -C "$TMP_DIR" . 2>&1 >/dev/null)"
  rc=$?
  [[ -n "$err" ]] && log "$err"
  if [[ $rc -ne 0 ]]; then
    log "Failed to create $out (tar exit code: $rc)"
    echo "Couldn't create $out" >&2
    exit 1
  fi
  log "Setting permissions for $out to be readable by owner and others (644)"
  if ! chmod 644 -- "$out" 2>>"$LOG"; then
    log "Warning: Failed to chmod $out. Download might still fail."
  fi
  if [[ $SKIP_PRINT_FILE_LOCATION -ne 1 ]]; then
    echo "Collected info saved to: $out"
  fi
  rm -rf "$TMP_DIR"
}

# run_step TITLE STAGE FUNCTION: one step in a subshell, its errors in the log.
run_step() {
  log "--- $1 -----"
  ("$3") 2>>"$LOG"
  print_stats "$2"
}

print_stats start
run_step "file dumps" file_dumps file_dumps
run_step "commands" commands commands
run_step "nics information" nics_information nics_information
run_step "tomcat information" tomcat_information tomcat_information
run_step "jboss information" jboss_information jboss_information
run_step "websphere information" websphere_information websphere_information
run_step "wordpress information" wordpress_information wordpress_information
run_step "common metadata" common_metadata common_metadata
run_step "AWS metadata" aws_metadata aws_metadata
run_step "Azure metadata" azure_metadata azure_metadata
run_step "Halvex metadata" hvx_metadata hvx_metadata
log "--- pack data -----"
pack_data
print_stats pack_data
