# Run by ctest before any test. The first Wine process in a prefix creates or
# updates it and starts Wine's services, which inherit that process's
# standard handles: a test that happened to start first was charged all of
# it (over a minute under load) and ctest waited for the services to let go
# of its output pipe. Here the start is paid once, with the handles on
# /dev/null, and the server stays up for the tests that follow.
execute_process(COMMAND wineserver -p
                INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND "${KV_WINE}" cmd /c exit
                INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 600)
