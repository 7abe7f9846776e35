(component (import "[method]a.b.c" (func)))
