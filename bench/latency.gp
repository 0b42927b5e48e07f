# Synchronous round-trip latency distribution: percentile against latency,
# pinned (left) and unpinned (right). Called by run.sh with datafile and
# outfile set.
set terminal pngcairo size 1400,560 font ",10"
set output outfile
set termoption noenhanced
set multiplot layout 1,2 title "Synchronous round trip, 3-key request (latency by percentile)"
set logscale x
set xrange [5:*]
set xlabel "latency (µs, log scale)"
set ylabel "percentile"
set yrange [0:100]
set grid
set key bottom right
do for [i=0:1] {
  set title (i == 0 ? "both processes pinned to one CPU" : "unpinned")
  plot datafile index i using 2:1 with lines lw 2 title "velmora-ai invoke_send", \
       '' index i using 3:1 with lines lw 2 title "raw socket, Ecore-answered", \
       '' index i using 4:1 with lines lw 2 title "raw socket, blocking", \
       '' index i using 5:1 with lines lw 2 title "GDBus a{ss} → i"
}
unset multiplot
