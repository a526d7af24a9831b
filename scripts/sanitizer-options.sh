# Sourced by the scripts that build or run the sanitizer builds: what each kind compiles with and
# how its reports end a test.
#   sanitizer_options <address|thread>   sets sanitizer_folder (the build folder's name) and
#                                        sanitizer_flags, and exports the runtime options.
# Needs root (the repository root).
sanitizer_options() {
  case "$1" in
    address)
      sanitizer_folder=build-asan
      sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
      # log4cxx 1.0.0 frees a rolling appender's private part with the wrong type: a known
      # library bug that is not ours, so only that check is off.
      export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:new_delete_type_mismatch=0"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
      ;;
    thread)
      sanitizer_folder=build-tsan
      # g++ warns about Boost.Asio's atomic_thread_fence, which TSan does not model.
      sanitizer_flags="-fsanitize=thread -Wno-tsan"
      # Boost.Regex hands its matcher's memory blocks between threads through a cache inside its
      # own (uninstrumented) library, which TSan cannot see; scripts/tsan.supp names those frames.
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
      ;;
    *)
      echo "unknown sanitizer kind '$1' (address or thread)" >&2
      return 2
      ;;
  esac
}
