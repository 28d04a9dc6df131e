"""python -m pytarn_stream: the command line that the console script ``pytarn`` runs too."""

from pytarn_stream._cli import main

if __name__ == "__main__":
    raise SystemExit(main(program="python -m pytarn_stream"))
