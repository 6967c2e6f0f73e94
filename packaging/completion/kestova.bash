# bash completion for kestova, the Kestova VPN client.
#
# Follows kestova's own parsing: global flags come before the command and
# parsing stops at the first word that is not a flag; the options of plan,
# connect, login, servers and verify-deps precede their positional words;
# exclude and include complete a command name, then files.
# Flags are accepted with one or two dashes and with "=value".

_kestova_commands="status doctor login logout account servers refresh plan connect disconnect cleanup watch exclude include verify-deps version"
_kestova_global_flags="-socket -session -device -json -pretty"

# Options of each command that takes any. Options that take no value are
# listed in _kestova_switches.
_kestova_command_options() {
  case "$1" in
    plan | connect) echo "-envelope -group -city -lan" ;;
    login) echo "-account -password -password-stdin -auth-url -uid -token" ;;
    servers) echo "-section -auth-url -limit" ;;
    verify-deps) echo "-manifest -root -target -sig -pubkey" ;;
  esac
}
_kestova_switches=" -json -pretty -password-stdin -lan -h -help "

# _kestova_flags WORDS CUR: the flags among WORDS that CUR begins, written
# with two dashes when CUR has two.
_kestova_flags() {
  if [[ $2 == --* ]]; then
    compgen -P - -W "$1" -- "${2#-}"
  else
    compgen -W "$1" -- "$2"
  fi
}

# _kestova_values FLAG CUR: candidates for the value of FLAG (given as -name).
_kestova_values() {
  case "$1" in
    -socket | -session | -device | -envelope | -manifest | -sig)
      compgen -f -- "$2"
      ;;
    -root)
      compgen -d -- "$2"
      ;;
    -target)
      compgen -W "amd64 arm64 i386 armv7" -- "$2"
      ;;
  esac
}

# Normalises "--name" to "-name" and drops "=value".
_kestova_flag_name() {
  local word="${1%%=*}"
  case "$word" in
    --?*) echo "-${word#--}" ;;
    *) echo "$word" ;;
  esac
}

_kestova() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
  COMPREPLY=()

  # "-flag=value" arrives split at "=" when "=" is a word break.
  if [[ $cur == "=" ]]; then
    cur=""
    words+=("=")
  fi
  local valueFlag=""
  local n=${#words[@]}
  if ((n >= 2)) && [[ ${words[n - 1]} == "=" ]]; then
    valueFlag="${words[n - 2]}"
    unset 'words[n-1]' 'words[n-2]'
    words=("${words[@]}")
  elif [[ $cur == -*=* ]]; then
    valueFlag="${cur%%=*}"
    cur="${cur#*=}"
  fi

  # Walk the words before the cursor: global flags, then the command, then
  # the command's options, then its positional words.
  local command="" flag i=1 expectValue="" positional=0
  local options
  while ((i < ${#words[@]})); do
    local word="${words[i]}"
    if [[ -n $expectValue ]]; then
      expectValue=""
    elif [[ $word == "=" ]]; then
      # The value of the flag before "=" follows ("=" is a word break).
      expectValue=1
    elif [[ -z $command ]]; then
      if [[ $word == -* && $word != "-" && $word != "--" ]]; then
        flag=$(_kestova_flag_name "$word")
        if [[ $word != *=* && " $_kestova_switches " != *" $flag "* && ${words[i + 1]:-} != "=" ]]; then
          expectValue=1
        fi
      else
        command="$word"
      fi
    elif ((positional == 0)) && [[ $word == -* && $word != "-" ]]; then
      if [[ $word == "--" ]]; then
        positional=1
      else
        flag=$(_kestova_flag_name "$word")
        if [[ $word != *=* && " $_kestova_switches " != *" $flag "* && ${words[i + 1]:-} != "=" ]]; then
          expectValue=1
        fi
      fi
    else
      positional=$((positional + 1))
    fi
    i=$((i + 1))
  done

  if [[ -n $valueFlag ]]; then
    mapfile -t COMPREPLY < <(_kestova_values "$(_kestova_flag_name "$valueFlag")" "$cur")
    return 0
  fi
  if [[ -n $expectValue ]]; then
    local last
    last=$(_kestova_flag_name "${words[${#words[@]} - 1]}")
    mapfile -t COMPREPLY < <(_kestova_values "$last" "$cur")
    return 0
  fi

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(_kestova_flags "$_kestova_global_flags" "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$_kestova_commands" -- "$cur")
    fi
    return 0
  fi

  # exclude and include run a command: its name first, then files.
  if [[ $command == exclude || $command == include ]]; then
    local previous="${words[${#words[@]} - 1]}"
    if [[ $previous == "$command" || $previous == "--" ]]; then
      mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi

  options=$(_kestova_command_options "$command")
  # Options are taken only before the first positional word.
  if ((positional == 0)) && [[ -n $options && ($cur == -* || -z $cur) ]]; then
    mapfile -t COMPREPLY < <(_kestova_flags "$options" "$cur")
  fi
  return 0
}

complete -F _kestova kestova
