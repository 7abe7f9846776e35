(component (core type (module
      (import "" "" (memory 70000))
    ))
  )
