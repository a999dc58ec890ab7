# Writes the dashboard page as a list of byte values for page.cpp to include, so the program
# serves the HTML file's exact bytes. Run at build time: cmake -DINPUT=... -DOUTPUT=... -P this.
file(READ "${INPUT}" page_hex HEX)
string(LENGTH "${page_hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "the dashboard page ${INPUT} is empty")
endif()
# Sixteen bytes to a line keeps the generated file readable.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," page_bytes "${page_hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" page_bytes "${page_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from dashboard.html at build time; edit that file instead.\n${page_bytes}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
