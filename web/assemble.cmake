# Fills the web root ROOT: the files of SHIPPED (data/www) except what its fw/ directory holds,
# an empty fw/ for the firmware images the server downloads, the dashboard's SOURCES (with its
# icon) and uPlot's browser build from UPLOT (its npm package) with its licence. Files already in
# ROOT that none of these provide, such as downloaded firmware, stay.
file(MAKE_DIRECTORY ${ROOT}/fw ${ROOT}/vendor)
file(GLOB_RECURSE shipped RELATIVE ${SHIPPED} ${SHIPPED}/*)
foreach(file ${shipped})
  if(NOT file MATCHES "^fw/")
    get_filename_component(dir ${ROOT}/${file} DIRECTORY)
    file(COPY ${SHIPPED}/${file} DESTINATION ${dir})
  endif()
endforeach()
file(COPY ${SOURCES} DESTINATION ${ROOT})
file(COPY ${UPLOT}/dist/uPlot.iife.min.js ${UPLOT}/dist/uPlot.min.css DESTINATION ${ROOT}/vendor)
file(COPY_FILE ${UPLOT}/LICENSE ${ROOT}/vendor/uPlot.LICENSE)
# Copies keep their sources' times; the build compares the outputs' times with its inputs.
file(TOUCH ${ROOT}/index.html ${ROOT}/dashboard.js ${ROOT}/dashboard.css ${ROOT}/tervolan.svg
     ${ROOT}/vendor/uPlot.iife.min.js ${ROOT}/vendor/uPlot.min.css)
