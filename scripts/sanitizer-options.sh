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
      # gcc 12's runtime notes each block of a loaded library's thread-local storage as it is
      # first used, and takes a block that lies 16 bytes into a page for an old glibc's layout:
      # it reads the range to scan from the 16 bytes before it, which are the heap's own header.
      # A thread alive at the leak check with such a block crashes the check ("Tracer caught
      # signal 11"): one in 64 blocks of up to 48 bytes, where the heap puts it, so every time for
      # a given build and path, in any test. With glibc 2.36 the note never holds a usable range
      # (the others have size 0), so it is off; the leak check still scans each thread's own
      # storage and reaches those blocks from there.
      export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:new_delete_type_mismatch=0:intercept_tls_get_addr=0"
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
