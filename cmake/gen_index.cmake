# Writes the index page with its build token replaced by a digest of every web file, so that
# each build's references change exactly when the files they name change.
#   cmake -DIN=<index.html> -DOUT=<generated> -DLIST=<file listing the inputs> -P gen_index.cmake
file(STRINGS "${LIST}" inputs)
set(acc "")
foreach(f IN LISTS inputs)
  file(SHA256 "${f}" h)
  string(APPEND acc "${f}=${h}\n")
endforeach()
string(SHA256 digest "${acc}")
string(SUBSTRING "${digest}" 0 12 build)
file(READ "${IN}" text)
string(REPLACE "__VL_BUILD__" "${build}" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
