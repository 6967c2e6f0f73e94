# Stand-ins for the parts of OpenWrt's /lib/functions.sh and procd.sh that
# the talvorod init script uses, reading a uci file directly. The command
# line procd would run is collected one argument per line in $procd_command.

uci_file=""
procd_command=""
procd_instances=0
procd_params=""

# config_load reads "config TYPE 'NAME'" and "option KEY 'VALUE'" lines.
config_load() {
  uci_values=$(awk '
    function unquote(s) {
      if (s ~ /^'\''.*'\''$/ || s ~ /^".*"$/) return substr(s, 2, length(s) - 2)
      return s
    }
    $1 == "config" { section = unquote($3) }
    $1 == "option" {
      key = $2
      value = $0
      sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]*/, "", value)
      print section "." key "=" unquote(value)
    }' "$uci_file")
}

config_get() {
  local var="$1" section="$2" option="$3" default="${4:-}" line
  line=$(printf '%s\n' "$uci_values" | grep -F -- "$section.$option=" | tail -n 1)
  if [ -n "$line" ]; then
    eval "$var=\${line#*=}"
  else
    eval "$var=\$default"
  fi
}

config_get_bool() {
  local var="$1" value
  config_get value "$2" "$3" "${4:-0}"
  case "$value" in
    1 | on | true | yes | enabled) value=1 ;;
    *) value=0 ;;
  esac
  eval "$var=\$value"
}

procd_open_instance() { procd_instances=$((procd_instances + 1)); }
procd_close_instance() { :; }
procd_set_param() {
  local name="$1"
  shift
  if [ "$name" = command ]; then
    procd_command=$(printf '%s\n' "$@")
  else
    procd_params="$procd_params $name"
  fi
}
procd_append_param() {
  shift
  procd_command=$(printf '%s\n%s' "$procd_command" "$(printf '%s\n' "$@")")
}
procd_add_reload_trigger() { :; }
