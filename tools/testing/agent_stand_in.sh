#!/bin/sh
# A coding agent for tests: it takes a task, works, asks for permission,
# rings the bell, raises a desktop notification (OSC 9) and stops, calling
# its hook on each step the way Claude Code's hooks do (one JSON object on
# standard input). HOOK is the hook command (default: zembu-hook agent-event);
# SESSION its session id. It waits for a line on standard input when it asks.
set -eu
hook=${HOOK:-zembu-hook agent-event}
session=${SESSION:-stand-in-$$}
task=${1:-tidy the build}

event() {
    printf '{"session_id":"%s","cwd":"%s","hook_event_name":"%s"%s}\n' "$session" "$PWD" "$1" "${2:-}" | $hook
}

event UserPromptSubmit ",\"prompt\":\"$task\""
printf 'working on: %s\n' "$task"
event PreToolUse ',"tool_name":"Bash","tool_input":{"command":"make"}'
printf 'running make\n'
event PostToolUse ',"tool_name":"Bash","tool_response":{"exit_code":0}'
event Notification ',"message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"'
printf '\a\033]9;stand-in agent wants an answer\007'
printf 'allow make install? [y/n] '
read -r answer || answer=
printf '\nanswer: %s\n' "$answer"
event Stop ',"stop_hook_active":false'
printf 'done\n'
