# Sourced by the Windows tests that run a service under Wine.
#
# Wine ends its services with the last ordinary Wine process: a process
# that runs the service dispatcher counts as a system process, and once no
# other process is left, the wineserver shuts services.exe down, and with
# it every service (Windows keeps services running with no one logged on).
# A command prompt waiting on its input stands in for the rest of the
# system while a test needs its service.
#   keep_services_start DIR    (DIR: a scratch directory for the pipe)
#   keep_services_stop
keep_services_start() {
  mkfifo "$1/keeper"
  "$wine_run" cmd <"$1/keeper" >/dev/null 2>&1 &
  exec 7>"$1/keeper"
}
keep_services_stop() {
  exec 7>&- # the prompt reads the end of its input and exits
}
