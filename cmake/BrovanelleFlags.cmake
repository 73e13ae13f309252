# Compile options shared by every target the project builds itself (not JUCE's own modules).
add_library(brovanelle_flags INTERFACE)
target_compile_options(brovanelle_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(BROVANELLE_WERROR)
    target_compile_options(brovanelle_flags INTERFACE -Werror)
endif()

if(BROVANELLE_SANITIZE)
    if(NOT BROVANELLE_SANITIZE MATCHES "^(address|undefined|thread)$")
        message(FATAL_ERROR "BROVANELLE_SANITIZE must be address, undefined or thread")
    endif()
    set(sanitize_flags -fsanitize=${BROVANELLE_SANITIZE} -fno-omit-frame-pointer)
    if(BROVANELLE_SANITIZE STREQUAL "undefined")
        list(APPEND sanitize_flags -fno-sanitize-recover=undefined)
        # No compiler macro says this build checks undefined behaviour; a test that cannot run under the
        # check skips itself when it sees this.
        add_compile_definitions(BROVANELLE_UNDEFINED_SANITIZER=1)
    endif()
    # Applied to every target so that the engine, its tests and JUCE agree on the instrumented runtime.
    add_compile_options(${sanitize_flags})
    add_link_options(${sanitize_flags})
endif()

if(BROVANELLE_BUILD_FUZZ)
    # The code under test carries libFuzzer's coverage hooks and the sanitizers the fuzzers link.
    # An undefined behaviour ends the run like a crash, so that a fuzzer reports it as a finding.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
