# cmake -DFROM=<library> -DTO=<file> -P CopyWithoutRunPath.cmake
#
# Copies a library and removes its run path, so the copy finds what it opens only through the
# library path: how a test sees a library without the kit's lib/ folder beside it.
file(COPY_FILE "${FROM}" "${TO}")
file(RPATH_REMOVE FILE "${TO}")
