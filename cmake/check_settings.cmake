# quenwold_check_launcher_settings(<target> <base url> <manifest key> <key file>)
# Stops the configure (or the build step that reads a key file) at a setting
# the launcher could only fail with at run time: a key that is no key says
# "not signed" to every player, and a base URL without its final "/" asks the
# server for ".../clientmanifest.json".
function(quenwold_check_launcher_settings target base_url key key_file)
  if(NOT base_url MATCHES "^https://[^/?#@ \t]+/([^?# \t]*/)?$")
    message(FATAL_ERROR "${target}: QUENWOLD_UPDATE_BASE_URL is \"${base_url}\"; it must be the https:// URL "
      "of the folder that holds manifest.json, ending in / (like https://updates.example.com/client/)")
  endif()
  quenwold_check_manifest_key(${target} "${key}" "${key_file}")
endfunction()

function(quenwold_check_manifest_key target key key_file)
  if("${key}" STREQUAL "" AND "${key_file}" STREQUAL "")
    message(WARNING "${target}: QUENWOLD_MANIFEST_KEY is not set; every manifest will end as unsigned")
  elseif(NOT "${key}" STREQUAL "")
    string(LENGTH "${key}" length)
    if(length EQUAL 64 AND key MATCHES "^[0-9a-fA-F]+$")
      return()
    endif()
    message(FATAL_ERROR "${target}: QUENWOLD_MANIFEST_KEY is \"${key}\" (${length} characters); it must be "
      "exactly 64 hexadecimal digits, the public key that quenwold-publish keygen or pubkey prints")
  endif()
endfunction()

# quenwold_check_product(<target> <product>)
# The product is compared with what quenwold-publish pack --product wrote, so
# it takes the same names: 1 to 64 letters, digits, '.', '_' and '-'.
function(quenwold_check_product target product)
  string(LENGTH "${product}" length)
  if(NOT product MATCHES "^[A-Za-z0-9._-]+$" OR length GREATER 64)
    message(FATAL_ERROR "${target}: QUENWOLD_PRODUCT is \"${product}\"; it must be 1 to 64 letters, digits, "
      "'.', '_' and '-', the name quenwold-publish pack --product gives the releases")
  endif()
endfunction()

# quenwold_check_channels(<target> <channel> <player channels>)
# A channel is a folder of the update server and a word in the manifest: the
# product's rule. Channels to choose need a channel of the build's own, since
# without one the launcher asks the base URL itself, which names none.
function(quenwold_check_channels target channel player_channels)
  foreach(name IN LISTS channel player_channels)
    string(LENGTH "${name}" length)
    if(NOT name MATCHES "^[A-Za-z0-9._-]+$" OR length GREATER 64 OR name MATCHES "^[.]+$")
      message(FATAL_ERROR "${target}: the channel \"${name}\" must be 1 to 64 letters, digits, '.', '_' and '-', "
        "not only dots")
    endif()
  endforeach()
  if(NOT "${player_channels}" STREQUAL "" AND "${channel}" STREQUAL "")
    message(FATAL_ERROR "${target}: QUENWOLD_PLAYER_CHANNELS needs QUENWOLD_CHANNEL, the channel the launcher "
      "starts on (live, say)")
  endif()
  if(NOT "${channel}" STREQUAL "" AND "${channel}" IN_LIST player_channels)
    message(FATAL_ERROR "${target}: QUENWOLD_PLAYER_CHANNELS names the launcher's own channel \"${channel}\"")
  endif()
endfunction()

# An unsigned 64-bit number in decimal: at most 20 digits, and no more than 2^64 - 1.
function(quenwold_check_min_serial target serial)
  string(LENGTH "${serial}" digits)
  if(NOT serial MATCHES "^(0|[1-9][0-9]*)$" OR digits GREATER 20
     OR (digits EQUAL 20 AND serial STRGREATER "18446744073709551615"))
    message(FATAL_ERROR "${target}: QUENWOLD_MIN_SERIAL must be a whole number from 0 to 18446744073709551615, "
      "not \"${serial}\"")
  endif()
endfunction()

# quenwold_check_names(<game name> <game executable>)
# The name goes into file and folder names, an NSIS script, a resource script
# and the heading, whose largest size must fit the window's minimum width: 24
# columns at every scale (all sizes scale alike), so at most 24 characters.
# Characters are counted as code points; only those of the Basic Multilingual
# Plane are drawn by the launcher's typeface.
function(quenwold_check_names name executable)
  set(forbidden "[\"\\\\/:*?<>|$%`\t\r\n]")
  string(HEX "${name}" hex)
  string(REGEX MATCHALL "[0-9a-f][0-9a-f]" bytes "${hex}")
  set(characters 0)
  set(wide FALSE)
  foreach(byte IN LISTS bytes)
    if(NOT byte MATCHES "^[89ab]")  # not a UTF-8 continuation byte
      math(EXPR characters "${characters} + 1")
    endif()
    if(byte MATCHES "^[f]" OR byte MATCHES "^[01]" OR byte STREQUAL "7f")
      set(wide TRUE)
    endif()
  endforeach()
  if(characters LESS 1 OR characters GREATER 24 OR wide OR name MATCHES "${forbidden}"
     OR name MATCHES "^[ .]" OR name MATCHES "[ .]$" OR name MATCHES "  ")
    message(FATAL_ERROR "QUENWOLD_GAME_NAME is \"${name}\" (${characters} characters); it must be 1 to 24 "
      "characters without \" \\ / : * ? < > | $ % ` or control characters, neither beginning nor ending with "
      "a space or dot, without two spaces in a row, and with no character beyond U+FFFF")
  endif()
  string(TOUPPER "${name}" upper)
  if(upper MATCHES "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$")
    message(FATAL_ERROR "QUENWOLD_GAME_NAME is \"${name}\", a name Windows keeps for a device")
  endif()
  string(LENGTH "${executable}" length)
  string(TOUPPER "${executable}" upper)
  if(length LESS 1 OR length GREATER 64 OR executable MATCHES "${forbidden}" OR executable MATCHES "[^ -~]"
     OR executable MATCHES "^[ .]" OR executable MATCHES "[ .]$"
     OR upper MATCHES "^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\.|$)")
    message(FATAL_ERROR "QUENWOLD_GAME_EXECUTABLE is \"${executable}\"; it must be a file name of 1 to 64 "
      "printable ASCII characters without \" \\ / : * ? < > | $ % `, neither beginning nor ending with a space "
      "or dot and not a device name, like mygame.exe")
  endif()
endfunction()
