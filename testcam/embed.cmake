# Writes OUTPUT, a C++ source holding INPUT's bytes as testcamDefaultXml.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
file(WRITE "${OUTPUT}" "extern const unsigned char testcamDefaultXml[] = {${bytes}};\n"
  "extern const unsigned long testcamDefaultXmlSize = ${size};\n")
