// placeholder until the engine units land
