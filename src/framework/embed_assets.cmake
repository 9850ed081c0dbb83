# Compiling the page into the program; the tool itself is built in src/framework.

# norvanta_embed_assets(<target> <dist-dir> <depends> <namespace> <function>)
# Generates the asset table of <dist-dir> and adds it to <target>; rebuilt when <depends> change.
function(norvanta_embed_assets target dist depends name_space function)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
    add_custom_command(
        OUTPUT ${out} ${out}.sizes.tsv
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                $<TARGET_FILE:norvanta_embed_assets> ${dist} ${out} ${name_space} ${function}
        DEPENDS ${NORVANTA_HOST_TOOL_DEPENDS} ${depends}
        COMMENT "Embedding the page from ${dist}"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()
