# Completes the description (dsp.ttl) that JUCE's LV2 helper has just written from the built
# plug-in:
#  - the plug-in's class: JUCE names every plug-in plainly lv2:Plugin;
#  - URID mapping, options and bounded block lengths are optional features, and the two control
#    sequences optional connections: the plug-in's entry points (source/lv2/Lv2Entry.cpp) provide
#    them when a host does not;
#  - no e-mail address when the maker gives none (JUCE writes an empty one, which hosts read as
#    the file's own address).
#   cmake -DTTL=.../dsp.ttl -DURI=<plug-in URI> -DCLASS=lv2:AnalyserPlugin -P Lv2Description.cmake
file(READ "${TTL}" ttl)

# replace(FROM TO): exactly what JUCE writes, or the build stops (a JUCE update changed it).
macro(replace from to)
    string(FIND "${ttl}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${TTL}: expected text not found: ${from}")
    endif()
    string(REPLACE "${from}" "${to}" ttl "${ttl}")
endmacro()

set(class_statement "<${URI}> a ${CLASS} .")
string(FIND "${ttl}" "${class_statement}" done)
if(done EQUAL -1)
    replace("\tlv2:requiredFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n"
            "\tlv2:optionalFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;\n")
    foreach(symbol in out)
        replace("\t\tlv2:symbol \"${symbol}\" ;\n"
                "\t\tlv2:symbol \"${symbol}\" ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n")
    endforeach()
    string(REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")
    file(WRITE "${TTL}" "${ttl}\n${class_statement}\n")
endif()
