# Builds the two assets that are made from others (run with cmake -P):
#   PAGE_IN -> PAGE_OUT: the page template with CR LF line ends and no line end after its last line;
#   PLAYER_IN + LIBRARY -> PLAYER_OUT: the player document with the player library written into it.

file(READ "${PAGE_IN}" page)
string(REPLACE "\r\n" "\n" page "${page}")
string(REGEX REPLACE "\n+$" "" page "${page}")
# The server fills %u, %u and %s in this order and leaves every other character as it is.
string(REGEX MATCHALL "%." placeholders "${page}")
if(NOT placeholders STREQUAL "%u;%u;%s")
  message(FATAL_ERROR "${PAGE_IN}: the page must hold exactly %u, %u and %s, in this order; found: ${placeholders}")
endif()
string(REPLACE "\n" "\r\n" page "${page}")
file(WRITE "${PAGE_OUT}" "${page}")

file(READ "${PLAYER_IN}" player)
file(READ "${LIBRARY}" library)
# Inside a script element these would end the element early or change how it is read.
string(TOLOWER "${library}" lower)
foreach(bad "</script" "<!--")
  string(FIND "${lower}" "${bad}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} holds \"${bad}\" and cannot be written into a script element")
  endif()
endforeach()
string(FIND "${player}" "@MPEGTS_JS@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PLAYER_IN} has no @MPEGTS_JS@ marker")
endif()
string(REPLACE "@MPEGTS_JS@" "${library}" player "${player}")
file(WRITE "${PLAYER_OUT}" "${player}")
