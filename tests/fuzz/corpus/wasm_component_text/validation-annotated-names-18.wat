(component (import "[constructor]" (func)))
