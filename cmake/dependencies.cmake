# Every library comes from Debian's packages (scripts/debian-packages.txt).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
if(KESTU_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# Boost.Asio: no deprecated interfaces, and its coroutine support.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# Audio libraries, through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(VORBIS REQUIRED IMPORTED_TARGET vorbis vorbisfile ogg)
pkg_check_modules(FAAD2 REQUIRED IMPORTED_TARGET faad2)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
# FFmpeg: headers only. The libraries are loaded at run time and never linked.
pkg_check_modules(FFMPEG_HEADERS REQUIRED libavcodec libavformat libavutil)
add_library(kestu_ffmpeg_headers INTERFACE)
target_include_directories(kestu_ffmpeg_headers INTERFACE ${FFMPEG_HEADERS_INCLUDE_DIRS})

# Tags and the data-parallel pool of the scanner.
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
find_package(TBB REQUIRED)

# Downloads, archives and certificates of the application.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(OpenSSL 3 REQUIRED)

# mDNS advertisement of the remote server, through the running avahi-daemon.
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)

# Files compiled into the executable: Brotli-packed at build time, unpacked on request.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The desktop shell: its window and web view.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# Their flags (gmodule's, through GTK's) export every symbol of a program for GtkBuilder's
# signal look-ups by name, which nothing here makes: the window's program would carry a 2.5 MB
# table of its own symbols that the loader reads at every start.
foreach(gtk_target PkgConfig::GTK3 PkgConfig::WEBKITGTK)
  foreach(property INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES)
    get_target_property(flags ${gtk_target} ${property})
    if(flags)
      list(REMOVE_ITEM flags "-Wl,--export-dynamic")
      set_target_properties(${gtk_target} PROPERTIES ${property} "${flags}")
    endif()
  endforeach()
endforeach()

# The session bus of the desktop shell: tray icon and single instance.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Signatures of the self-updater's packages.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# HTTP/2 on the remote server: framing, HPACK and flow control.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# bcrypt hashes of the remote PIN.
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
