# Renders one man page with help2man from a program's own --help and --version, plus the
# hand-written sections of its .h2m file, and compresses it as Debian wants (gzip -9n: no
# name or time stamp inside, so the same sources give the same bytes).
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<binary> -DNAME=<installed name>
#         -DINCLUDE=<name.h2m> -DOUTPUT=<name.1.gz> -P render.cmake
#
# The page is titled by the name the program is installed under; the version is the last
# word of the program's --version line, so page and program cannot disagree.

execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version_line RESULT_VARIABLE rc
                COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${version_line}" version_line)
string(REGEX MATCH "[^ ]+$" version "${version_line}")
if(version STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --version printed no version")
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --locale=C.UTF-8 --section=1 --include=${INCLUDE}
          "--version-string=${NAME} ${version}" --output=${page} ${PROGRAM}
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${OUTPUT}")
execute_process(COMMAND ${GZIP} -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
