# Targets of the tamul build. CMakeLists.txt finds Python (with NumPy) and OpenMP first.
#
# Per level L of TAMUL_LEVELS:
#   tamul_flags_L    INTERFACE: -march, optimisation, visibility, C++20, OpenMP, TAMUL_LEVEL, src/
#   tamul_support_L  STATIC (PIC) from src/support/*.cpp, plus the Python and NumPy headers
#   <module>_L       the extension tamul/L/<module>.<ext-suffix>, linked with tamul_support_L
# so every object linked into one level's module is compiled for that level.
#
# Built extensions are also written to ${CMAKE_BINARY_DIR}/python/tamul/..., next to copies of the
# package's Python sources, so PYTHONPATH=${CMAKE_BINARY_DIR}/python runs the tests without pip.

set(TAMUL_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
cmake_path(NORMAL_PATH TAMUL_SOURCE_ROOT)
set(TAMUL_STAGE_DIR "${CMAKE_BINARY_DIR}/python/tamul")

function(tamul_add_levels)
    foreach(level IN LISTS TAMUL_LEVELS)
        if(NOT level IN_LIST TAMUL_ALL_LEVELS)
            message(FATAL_ERROR "TAMUL_LEVELS: unknown level '${level}' (known: ${TAMUL_ALL_LEVELS})")
        endif()
    endforeach()
    if(NOT TAMUL_LEVELS)
        message(FATAL_ERROR "TAMUL_LEVELS is empty")
    endif()

    # Compile and link flags of the sanitizer build, shared by every target.
    add_library(tamul_sanitize INTERFACE)
    if(TAMUL_SANITIZE)
        set(san -fsanitize=address,undefined -fno-omit-frame-pointer
                -fno-sanitize-recover=undefined)
        target_compile_options(tamul_sanitize INTERFACE ${san} -g)
        target_link_options(tamul_sanitize INTERFACE ${san})
    endif()

    # What every translation unit that sees the interpreter needs on top of its level flags.
    add_library(tamul_python INTERFACE)
    target_link_libraries(tamul_python INTERFACE Python::Module Python::NumPy)
    target_compile_definitions(tamul_python INTERFACE NPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION)

    file(GLOB support_sources CONFIGURE_DEPENDS "${TAMUL_SOURCE_ROOT}/src/support/*.cpp")

    foreach(level IN LISTS TAMUL_LEVELS)
        # x86_64_v3 -> x86-64-v3
        string(REPLACE "_" "-" march "${level}")
        set(flags tamul_flags_${level})
        add_library(${flags} INTERFACE)
        target_compile_features(${flags} INTERFACE cxx_std_20)
        # -ffp-contract=fast is spelled out rather than left to the compiler's default: v3 and v4
        # fuse multiply-adds, and results are compared against that. No -ffast-math here.
        # This -march comes after any -march in CXXFLAGS, so it is the one that counts.
        target_compile_options(${flags} INTERFACE
            -march=${march} -ffp-contract=fast -O3
            -fvisibility=hidden -fvisibility-inlines-hidden
            -Wall -Wextra)
        target_compile_definitions(${flags} INTERFACE TAMUL_LEVEL="${level}")
        target_include_directories(${flags} INTERFACE "${TAMUL_SOURCE_ROOT}/src")
        target_link_libraries(${flags} INTERFACE OpenMP::OpenMP_CXX tamul_sanitize)

        set(support tamul_support_${level})
        if(support_sources)
            add_library(${support} STATIC ${support_sources})
            set_target_properties(${support} PROPERTIES POSITION_INDEPENDENT_CODE ON)
            target_link_libraries(${support} PUBLIC ${flags} tamul_python)
        else()
            add_library(${support} INTERFACE)
            target_link_libraries(${support} INTERFACE ${flags} tamul_python)
        endif()
    endforeach()
endfunction()

# Only PyInit_<name> leaves the shared object: -fvisibility=hidden alone still exports the
# std:: template instantiations that libstdc++ declares with default visibility.
function(_tamul_export_only_init target name)
    set(map "${CMAKE_BINARY_DIR}/exports/${name}.map")
    file(CONFIGURE OUTPUT "${map}" CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()

# tamul_add_module(<name> <source> [<source>...])
# Builds tamul/<level>/<name> for every level; sources are relative to the repository root.
# TAMUL_MODULE="<name>" is defined on the module's own sources.
function(tamul_add_module name)
    if(NOT ARGN)
        message(FATAL_ERROR "tamul_add_module(${name}): no sources")
    endif()
    set(sources)
    foreach(source IN LISTS ARGN)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${TAMUL_SOURCE_ROOT}")
        list(APPEND sources "${source}")
    endforeach()

    foreach(level IN LISTS TAMUL_LEVELS)
        set(target ${name}_${level})
        Python_add_library(${target} MODULE WITH_SOABI ${sources})
        target_link_libraries(${target} PRIVATE tamul_support_${level})
        target_compile_definitions(${target} PRIVATE TAMUL_MODULE="${name}")
        # Building one module's target stages what importing it needs: the CPU probe and the
        # package's Python sources (targets defined further down; resolved when generating).
        add_dependencies(${target} tamul_cpu tamul_python_sources)
        set_target_properties(${target} PROPERTIES
            OUTPUT_NAME ${name}
            LIBRARY_OUTPUT_DIRECTORY "${TAMUL_STAGE_DIR}/${level}")
        _tamul_export_only_init(${target} ${name})
        install(TARGETS ${target} LIBRARY DESTINATION tamul/${level})
    endforeach()
endfunction()

# tamul._cpu: tells which levels the running CPU can execute. It is imported before any level
# module, so it is compiled for the x86-64 baseline whatever CXXFLAGS say.
function(tamul_add_cpu_probe source)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${TAMUL_SOURCE_ROOT}")
    Python_add_library(tamul_cpu MODULE WITH_SOABI "${source}")
    target_compile_features(tamul_cpu PRIVATE cxx_std_20)
    target_compile_options(tamul_cpu PRIVATE
        -march=x86-64 -mtune=generic -O2 -fvisibility=hidden -fvisibility-inlines-hidden
        -Wall -Wextra)
    target_link_libraries(tamul_cpu PRIVATE tamul_sanitize)
    set_target_properties(tamul_cpu PROPERTIES
        OUTPUT_NAME _cpu
        LIBRARY_OUTPUT_DIRECTORY "${TAMUL_STAGE_DIR}")
    _tamul_export_only_init(tamul_cpu _cpu)
    install(TARGETS tamul_cpu LIBRARY DESTINATION tamul)
endfunction()

# Kernels are plain C++: each header under src/kernels/ must compile on its own without the
# Python or NumPy include paths, so one that includes Python.h breaks the build.
function(tamul_add_kernel_check)
    set(check_dir "${CMAKE_BINARY_DIR}/kernel_check")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${TAMUL_SOURCE_ROOT}/src/kernels/*.hpp")
    # The object library needs one source even while there are no kernel headers.
    set(units "${check_dir}/none.cpp")
    file(CONFIGURE OUTPUT "${check_dir}/none.cpp" CONTENT "// no kernel header\n")
    foreach(header IN LISTS headers)
        cmake_path(RELATIVE_PATH header BASE_DIRECTORY "${TAMUL_SOURCE_ROOT}/src"
                   OUTPUT_VARIABLE relative)
        string(MAKE_C_IDENTIFIER "${relative}" unit)
        file(CONFIGURE OUTPUT "${check_dir}/${unit}.cpp" CONTENT "#include \"${relative}\"\n")
        list(APPEND units "${check_dir}/${unit}.cpp")
    endforeach()
    # Units of headers since removed would only confuse a reader of the build dir.
    file(GLOB stale "${check_dir}/*.cpp")
    list(REMOVE_ITEM stale ${units})
    if(stale)
        file(REMOVE ${stale})
    endif()
    add_library(tamul_kernel_check OBJECT ${units})
    list(GET TAMUL_LEVELS 0 level)
    target_link_libraries(tamul_kernel_check PRIVATE tamul_flags_${level})
endfunction()

# Copies python/tamul/**.py next to the built extensions.
function(tamul_stage_python_sources)
    set(root "${TAMUL_SOURCE_ROOT}/python")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${root}" "${root}/tamul/*.py")
    set(outputs)
    foreach(file IN LISTS files)
        set(output "${CMAKE_BINARY_DIR}/python/${file}")
        add_custom_command(
            OUTPUT "${output}"
            COMMAND "${CMAKE_COMMAND}" -E copy "${root}/${file}" "${output}"
            DEPENDS "${root}/${file}"
            VERBATIM)
        list(APPEND outputs "${output}")
    endforeach()
    add_custom_target(tamul_python_sources ALL DEPENDS ${outputs})
endfunction()
