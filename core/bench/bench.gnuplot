# Throughput of sealing and opening against message size, log-log, from the
# data that at_rest_bench --plot-data writes. Run as
#   gnuplot -e "data='build/bench.dat'; out='build/bench.svg'" core/bench/bench.gnuplot
set terminal svg size 900,560 dynamic font "sans,12" background rgb "white"
set output out
set title "ChaCha20-Poly1305 throughput against message size (no sodium\\_init())"
set logscale xy
set xlabel "message size (bytes)"
set ylabel "throughput (GB/s)"
set format x "%.0s%cB"
set grid xtics ytics mytics
set key left top
set xrange [24:1.5e6]
plot data using 1:2 with linespoints lw 3 pt 7 title "seal\\_at\\_rest", \
     data using 1:3 with linespoints lw 3 pt 5 title "open\\_at\\_rest", \
     data using 1:4 with linespoints dt 2 pt 6 title "libsodium seal", \
     data using 1:5 with linespoints dt 3 pt 6 title "libsodium open", \
     data using 1:6 with linespoints dt 2 pt 4 title "OpenSSL seal", \
     data using 1:7 with linespoints dt 3 pt 4 title "OpenSSL open", \
     data using 1:8 with linespoints dt 2 pt 8 title "nettle seal", \
     data using 1:9 with linespoints dt 3 pt 8 title "nettle open"
