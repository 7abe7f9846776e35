(component (type (component
      (core type (module
        (export "" (func))
        (export "" (func))
      ))
    ))
  )
