"""Stand-in for the platform's core package: only its logging layer."""
