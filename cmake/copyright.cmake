# cmake -DHEAD=copyright.in -DSERVER=llama-server-licenses.txt -DPAGE=.licenses.txt -DOUT=copyright -P copyright.cmake
#
# The package's copyright file: Tesmira's part, then the licences the server and the page
# carry. A server given from outside the build (TESMIRA_LLAMA_SERVER) brings none.
cmake_minimum_required(VERSION 3.25)
file(READ ${HEAD} text)
foreach(part SERVER PAGE)
  if(EXISTS "${${part}}")
    file(READ "${${part}}" body)
    string(APPEND text "${body}\n")
  else()
    message(WARNING "copyright: ${${part}} is missing; the copyright file lacks those licences")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
